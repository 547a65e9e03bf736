// The Node client against the real binary: owners are killed with SIGKILL and what they
// started must be gone; the monitor's promises settle once the line has taken effect.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as childProcess from 'node:child_process';
import { once } from 'node:events';

import { spawn, Monitor, MonitorError, PidwardenNotFoundError, findBinary } from '../index.mjs';
import { Owner, alive, binary, gone } from './support.mjs';

const owners = [];
function owner(code, args) {
  const started = new Owner(code, args);
  owners.push(started);
  return started;
}
afterEach(() => {
  for (const started of owners.splice(0)) started.cleanup();
});

// The command leads its group and leaves a helper in it; both pids on its first line.
const FAMILY = ['-c', 'sleep 300 & echo $$ $!; wait'];

const FIRST_LINE = `
function firstLine(stream) {
  return new Promise((resolve) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (d) => { text += d; if (text.includes('\\n')) resolve(text.split('\\n')[0]); });
  });
}
function report(fields) { process.stdout.write(JSON.stringify(fields) + '\\n'); }
process.stdin.resume();
`;

async function exitOf(child) {
  if (child.exitCode !== null || child.signalCode !== null) return [child.exitCode, child.signalCode];
  return once(child, 'exit');
}

test('spawn: the command keeps its pid and dies with its owner, SIGKILL included', async () => {
  const started = owner(FIRST_LINE + `
const child = pidwarden.spawn('sh', ${JSON.stringify(FAMILY)}, { stdio: ['ignore', 'pipe', 'inherit'] });
firstLine(child.stdout).then((line) => {
  const [command, helper] = line.split(' ').map(Number);
  report({ child: child.pid, command, helper, mode: child.pidwardenMode });
});
`);
  const pids = await started.report();
  assert.equal(pids.mode, 'guard-parent');
  assert.equal(pids.child, pids.command);
  assert.ok(alive(pids.command) && alive(pids.helper));
  await started.kill();
  assert.ok(await gone(pids.command), 'the command');
  assert.ok(await gone(pids.helper), 'its helper');
});

test('spawn with tree: a daemon that left the group goes too', async () => {
  const started = owner(FIRST_LINE + `
// The command stays; the daemon it starts leaves its session, and its parent (a subshell)
// exits, so it has been orphaned too.
const child = pidwarden.spawn('sh', ['-c', '(setsid sleep 300 & echo $$ $!); exec sleep 300'],
  { stdio: ['ignore', 'pipe', 'inherit'], tree: true });
firstLine(child.stdout).then((line) => {
  const [, daemon] = line.split(' ').map(Number);
  report({ daemon, mode: child.pidwardenMode });
});
`);
  const pids = await started.report();
  assert.equal(pids.mode, 'supervise');
  assert.ok(alive(pids.daemon));
  await started.kill();
  assert.ok(await gone(pids.daemon), 'the detached daemon');
});

test('spawn passes standard streams and the exit code through', async () => {
  const child = spawn('sh', ['-c', 'read word; echo "got $word"; exit 5'], { binary: binary() });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stdin.end('hello\n');
  const [code] = await exitOf(child);
  assert.equal(code, 5);
  assert.equal(out, 'got hello\n');
});

test('a plain spawn of guard-parent mode is refused: why spawn sets detached', async () => {
  const plain = childProcess.spawnSync(binary(), ['--guard-parent', '--', 'true'], { encoding: 'utf8' });
  assert.equal(plain.status, 70);
  assert.equal(plain.stderr, 'pidwarden: cannot establish guarded executable ownership: No such process\n');
  const guarded = spawn('true', [], { binary: binary() });
  const [code] = await exitOf(guarded);
  assert.equal(code, 0);
});

test('spawn refuses what cannot be guarded, before starting anything', () => {
  assert.throws(() => spawn('true', [], { binary: binary(), owner: 1 }), RangeError);
  assert.throws(() => spawn('true', [], { binary: binary(), owner: 2147483647 }), RangeError);
  assert.throws(() => spawn('true', [], { binary: binary(), detached: false }), TypeError);
  assert.throws(() => spawn('true', [], { binary: binary(), shell: true }), TypeError);
  assert.throws(() => findBinary({ PIDWARDEN: '', PATH: '/nonexistent' }), PidwardenNotFoundError);
  assert.throws(() => findBinary({ PIDWARDEN: '/nonexistent/pidwarden' }), PidwardenNotFoundError);
  assert.equal(findBinary({ PIDWARDEN: binary() }), binary());
});

test('Monitor: the tracked group and the controller die with the owner', async () => {
  // The owner forks a controller, which runs the monitor and tracks a child of its own.
  const controller = FIRST_LINE + `
(async () => {
  const monitor = await pidwarden.Monitor.start();
  const child = require('node:child_process').spawn('sh', ${JSON.stringify(FAMILY)},
    { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  const [, helper] = (await firstLine(child.stdout)).split(' ').map(Number);
  await monitor.track(child.pid);
  report({ controller: process.pid, monitor: monitor.pid, child: child.pid, helper, tracked: monitor.tracked });
})();
`;
  const started = owner(`
require('node:child_process').spawn(process.execPath, ['-e', process.argv[1]], { stdio: ['pipe', 'inherit', 'inherit'] });
process.stdin.resume();
`, [`const pidwarden = require(${JSON.stringify(new URL('../index.cjs', import.meta.url).pathname)});\n` + controller]);
  const pids = await started.report();
  assert.equal(pids.tracked, pids.child);
  await started.kill();
  for (const name of ['child', 'helper', 'controller', 'monitor']) assert.ok(await gone(pids[name]), name);
});

test('Monitor: untrack and close settle once done', async () => {
  const monitor = await Monitor.start({ binary: binary() });
  const first = childProcess.spawn('sleep', ['300'], { detached: true });
  await monitor.track(first.pid);
  assert.equal(monitor.tracked, first.pid);
  await monitor.untrack(first.pid);
  assert.equal(monitor.tracked, null);
  assert.deepEqual(await exitOf(first), [null, 'SIGKILL']);
  const second = childProcess.spawn('sleep', ['300'], { detached: true });
  await monitor.track(second.pid);
  // Requests go out at once and are answered in order.
  await Promise.all([monitor.untrack(2), monitor.untrack(3)]);
  await monitor.close();
  assert.equal(monitor.exitCode, 0);
  assert.deepEqual(await exitOf(second), [null, 'SIGKILL']);
  await assert.rejects(monitor.untrack(2), MonitorError);
});

test('Monitor: lines the monitor would refuse are refused here, and it goes on', async () => {
  const monitor = await Monitor.start({ binary: binary() });
  await assert.rejects(monitor.track(process.ppid), RangeError);
  await assert.rejects(monitor.track(monitor.pid), RangeError);
  await assert.rejects(monitor.track(2147483647), { code: 'ESRCH' });
  await assert.rejects(monitor.untrack(1), RangeError);
  await monitor.untrack(2);
  await monitor.close();
  assert.equal(monitor.exitCode, 0);
});

test('Monitor: an ended monitor rejects with its exit status', async () => {
  const monitor = await Monitor.start({ binary: binary() });
  process.kill(monitor.pid, 'SIGTERM');
  const child = childProcess.spawn('sleep', ['300'], { detached: true });
  try {
    const error = await monitor.track(child.pid).then(() => null, (e) => e);
    assert.ok(error instanceof MonitorError, String(error));
    assert.equal(error.exitCode, 143);
    assert.equal(error.line, `TRACK ${child.pid}`);
    assert.match(error.message, /status 143/);
  } finally {
    child.kill('SIGKILL');
  }
});

test('Monitor: a refused start rejects and kills nothing', async () => {
  const error = await Monitor.start({ owner: process.pid, binary: binary() }).then(() => null, (e) => e);
  assert.ok(error instanceof MonitorError, String(error));
  assert.equal(error.exitCode, 70);
  assert.equal(error.stderr, 'pidwarden: owner/controller relationship is no longer valid: No such process\n');
});
