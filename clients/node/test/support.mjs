// What the Node client tests share: the real binary, owners killed with SIGKILL, and a bounded
// wait until a process is gone. A process is gone once its /proc entry is: exited and reaped.
// (make test runs these tests under a subreaper that reaps what the owners leave behind.)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

export const PACKAGE = join(dirname(fileURLToPath(import.meta.url)), '..');
export const LIMIT_MS = 20000;

export function binary() {
  const path = process.env.PIDWARDEN;
  if (!path) throw new Error('set PIDWARDEN to the pidwarden binary under test');
  return path;
}

export function stateOf(pid) {
  try {
    const record = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return record.slice(record.lastIndexOf(')') + 2).split(' ')[0];
  } catch {
    return null;
  }
}

export function alive(pid) {
  const state = stateOf(pid);
  return state !== null && state !== 'Z';
}

export async function gone(pid, limitMs = LIMIT_MS) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (stateOf(pid) === null) return true;
    await sleep(10);
  }
  return false;
}

// A Node process, a child of the test, that runs code (CommonJS, with `pidwarden` bound to the
// package) and reports JSON lines on its standard output.
export class Owner {
  constructor(code, args = []) {
    const prelude = `const pidwarden = require(${JSON.stringify(join(PACKAGE, 'index.cjs'))});\n`;
    this.child = spawn(process.execPath, ['-e', prelude + code, ...args], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, PIDWARDEN: binary() },
    });
    this.pid = this.child.pid;
    this.started = [];
    this.errors = '';
    this.lines = [];
    this.waiting = [];
    let buffer = '';
    this.child.stderr.on('data', (d) => { this.errors += d; });
    this.child.stdout.on('data', (d) => {
      buffer += d;
      let at;
      while ((at = buffer.indexOf('\n')) !== -1) {
        this.lines.push(buffer.slice(0, at));
        buffer = buffer.slice(at + 1);
      }
      this.flush();
    });
    this.child.stdout.on('end', () => { this.ended = true; this.flush(); });
  }

  flush() {
    while (this.waiting.length && (this.lines.length || this.ended)) {
      const waiter = this.waiting.shift();
      waiter(this.lines.shift());
    }
  }

  async report() {
    const line = await Promise.race([
      new Promise((resolve) => { this.waiting.push(resolve); this.flush(); }),
      sleep(LIMIT_MS, undefined, { ref: false }).then(() => undefined),
    ]);
    if (line === undefined) throw new Error(`the owner reported nothing; its errors: ${this.errors}`);
    const fields = JSON.parse(line);
    for (const value of Object.values(fields)) if (Number.isInteger(value) && value > 1) this.started.push(value);
    return fields;
  }

  async kill() {
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGKILL');
    await exited;
  }

  cleanup() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    for (const pid of this.started) {
      if (alive(pid)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
      }
    }
  }
}
