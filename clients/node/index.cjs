'use strict';
// Processes that die with their owner, through the pidwarden program. No dependencies: the
// program is found through PIDWARDEN or on PATH.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const MAX_DEPTH = 64;
const PID_MAX = 2147483647;
// How long a monitor that has stopped answering gets to exit before it is killed.
const END_LIMIT_MS = 10000;

class PidwardenNotFoundError extends Error {
  constructor(message) {
    super(message);
    this.name = 'PidwardenNotFoundError';
    this.code = 'ENOENT';
  }
}

function isExecutableFile(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

/** The path of the pidwarden program: PIDWARDEN when set and not empty, else along PATH. */
function findBinary(env = process.env) {
  const named = env.PIDWARDEN || '';
  if (named) {
    if (!isExecutableFile(named)) {
      throw new PidwardenNotFoundError(`PIDWARDEN names ${JSON.stringify(named)}, which is not an executable file`);
    }
    return named;
  }
  for (const dir of (env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'pidwarden');
    if (isExecutableFile(candidate)) return candidate;
  }
  throw new PidwardenNotFoundError('pidwarden is not on PATH; install it, or set PIDWARDEN to its path');
}

function checkPid(pid) {
  if (!Number.isInteger(pid)) throw new TypeError(`a pid is an integer, not ${typeof pid}`);
  if (pid < 2 || pid > PID_MAX) throw new RangeError(`pid ${pid} is out of range (2 to ${PID_MAX})`);
  return pid;
}

/** The parent pid of a live process, from /proc; null when it cannot be read. */
function parentOf(pid) {
  let record;
  try {
    record = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  } catch {
    return null;
  }
  // The command name is in parentheses and may hold anything, parentheses included.
  const fields = record.slice(record.lastIndexOf(')') + 2).split(' ');
  return Number(fields[1]);
}

/** Generations from a pidwarden started by this process up to owner: 1 is this process. */
function ownerDepth(owner) {
  checkPid(owner);
  let pid = process.pid;
  for (let depth = 1; depth <= MAX_DEPTH; depth++) {
    if (pid === owner) return depth;
    const parent = parentOf(pid);
    if (parent === null || pid <= 1) break;
    pid = parent;
  }
  throw new RangeError(`owner ${owner} is neither this process nor one of its ancestors ` +
    `(up to ${MAX_DEPTH - 1} generations); to guard processes for any other owner, run a ` +
    'Monitor in a direct child of that owner');
}

/**
 * The command line that runs command and args under pidwarden, and whether it is guard-parent
 * mode (whose launcher must lead a process group of its own):
 * - this process is the owner, without tree: --guard-parent; the command runs in pidwarden's
 *   place, so child.pid, the exit code and the signals sent are the command's own;
 * - tree: --tree --supervise; where no control group can be had, only the supervisor reaches
 *   what the tree orphans (a daemon that detaches), as it makes itself their reaper;
 * - an ancestor as the owner: --supervise with its depth.
 */
function guardedCommand(command, args, { owner, tree, binary } = {}) {
  if (typeof command !== 'string' || command === '') throw new TypeError('command must be a non-empty string');
  if (!Array.isArray(args)) throw new TypeError('args must be an array');
  const program = binary || findBinary();
  const depth = owner === undefined || owner === null ? 1 : ownerDepth(owner);
  const options = tree ? ['--tree'] : [];
  if (depth === 1 && !tree) {
    return { file: program, argv: [...options, '--guard-parent', '--', command, ...args], guardParent: true };
  }
  return { file: program, argv: [...options, '--supervise', String(depth), '--', command, ...args], guardParent: false };
}

/**
 * child_process.spawn with the command guarded by pidwarden: it dies, with its process group
 * (its whole tree with tree: true), when owner ends, SIGKILL included. owner is this process
 * by default, or the pid of one of its ancestors. Every other option is spawn's own.
 *
 * In guard-parent mode (the default) the child is started with detached: true, that is in a
 * session of its own: pidwarden refuses a launcher that does not lead its own process group
 * ("cannot establish guarded executable ownership: No such process", exit status 70), which
 * is what a plain spawn gives. child.pid is then the command's own pid. With tree or an
 * ancestor as the owner, child.pid is pidwarden's, which passes signals on to the command;
 * child.kill('SIGTERM') gives it 10 s before the group and tree are killed, while 'SIGKILL'
 * kills pidwarden and (on Linux) the command only.
 */
function spawn(command, args = [], options = {}) {
  if (!Array.isArray(args)) {
    options = args || {};
    args = [];
  }
  const { owner, tree, binary, ...spawnOptions } = options;
  if (spawnOptions.shell) throw new TypeError('shell is not supported: spawn("sh", ["-c", script])');
  const plan = guardedCommand(command, args, { owner, tree, binary });
  if (plan.guardParent) {
    if (spawnOptions.detached === false) {
      throw new TypeError('the guarded command must lead a process group of its own: leave detached unset');
    }
    spawnOptions.detached = true;
  }
  const child = childProcess.spawn(plan.file, plan.argv, spawnOptions);
  child.pidwardenMode = plan.guardParent ? 'guard-parent' : 'supervise';
  return child;
}

/** The monitor did not start, or has ended; exitCode, signalCode and stderr say why. */
class MonitorError extends Error {
  constructor(message, { exitCode = null, signalCode = null, stderr = '', line = null } = {}) {
    super(message);
    this.name = 'MonitorError';
    this.exitCode = exitCode;
    this.signalCode = signalCode;
    this.stderr = stderr;
    this.line = line;
  }
}

function describeEnd(what, exitCode, signalCode, stderr) {
  const status = exitCode !== null ? `status ${exitCode}` : `signal ${signalCode}`;
  const reason = stderr.trim() ? `: ${stderr.trim()}` : '';
  return `${what}; pidwarden exited with ${status}${reason}`;
}

/**
 * An ownership monitor (pidwarden --ack --watch OWNER THIS_PROCESS) beside this process, the
 * controller. Start it with `await Monitor.start({ owner })`; owner is this process's parent
 * by default. When the owner exits, the monitor kills the tracked process, its group and this
 * process; when this process exits, the tracked process and its group.
 *
 * track(pid) names a direct child of this process (best spawned with detached: true, so that
 * it leads its own group) and resolves once the monitor holds it. untrack(pid) resolves once
 * its group has been sent SIGKILL. close() kills what is tracked and ends the monitor,
 * leaving this process alone. Requests are answered in order. A line the monitor refuses
 * ends it and kills this process too, so the checks it would make are made here first.
 */
class Monitor {
  constructor(child, owner) {
    this.owner = owner;
    this.tracked = null;
    this._child = child;
    this._pending = [];
    this._buffer = '';
    this._stderr = '';
    this._end = null; // { exitCode, signalCode } once the monitor has ended and closed its pipes
    this._ready = null;
    this._closed = false;
    child.stdout.setEncoding('latin1');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { this._stderr += text; });
    child.stdout.on('data', (text) => this._receive(text));
    // A monitor that has gone makes writes fail with EPIPE; its end is reported by 'close'.
    child.stdin.on('error', () => {});
    this._ended = new Promise((resolve) => {
      child.on('close', (exitCode, signalCode) => {
        this._end = { exitCode, signalCode };
        const pending = this._pending.splice(0);
        for (const request of pending) request.reject(this._error(`no answer to ${JSON.stringify(request.line)}`, request.line));
        if (this._ready) this._ready.reject(this._error('the monitor did not start', null));
        resolve(this._end);
      });
    });
  }

  /** Starts a monitor and resolves once it is ready; rejects with a MonitorError otherwise. */
  static start({ owner, tree = false, binary } = {}) {
    const ownerPid = owner === undefined || owner === null ? process.ppid : checkPid(owner);
    const argv = [...(tree ? ['--tree'] : []), '--ack', '--watch', String(ownerPid), String(process.pid)];
    const child = childProcess.spawn(binary || findBinary(), argv, { stdio: ['pipe', 'pipe', 'pipe'] });
    const monitor = new Monitor(child, ownerPid);
    return new Promise((resolve, reject) => {
      monitor._ready = { resolve: () => resolve(monitor), reject };
      child.on('error', (error) => reject(error));
    });
  }

  get pid() { return this._child.pid; }

  /** The monitor's exit code once it has ended, else null. */
  get exitCode() { return this._end ? this._end.exitCode : null; }

  track(pid) {
    try {
      checkPid(pid);
      if (pid === this.pid) throw new RangeError('the monitor cannot track itself');
      const parent = parentOf(pid);
      if (parent === null) throw Object.assign(new Error(`process ${pid} does not exist`), { code: 'ESRCH' });
      if (parent !== process.pid) throw new RangeError(`process ${pid} is not a direct child of this process (its parent is ${parent})`);
      if (this.tracked !== null && this.tracked !== pid) throw new RangeError(`process ${this.tracked} is tracked; untrack it first`);
    } catch (error) {
      return Promise.reject(error);
    }
    this.tracked = pid;
    return this._ask(`TRACK ${pid}`).catch((error) => {
      if (this.tracked === pid) this.tracked = null;
      throw error;
    });
  }

  untrack(pid) {
    try {
      checkPid(pid);
    } catch (error) {
      return Promise.reject(error);
    }
    return this._ask(`UNTRACK ${pid}`).then(() => {
      if (this.tracked === pid) this.tracked = null;
    });
  }

  /** Kills what is tracked and ends the monitor in order; resolves once it has exited. */
  async close() {
    if (this._closed || this._end) return;
    this._closed = true;
    await this._ask('CLOSING', true);
    this.tracked = null;
    this._child.stdin.end();
    const timer = setTimeout(() => this._child.kill('SIGKILL'), END_LIMIT_MS);
    try {
      await this._ended;
    } finally {
      clearTimeout(timer);
    }
  }

  _ask(line, closing = false) {
    if (this._end || (this._closed && !closing)) {
      const end = this._end || { exitCode: null, signalCode: null };
      return Promise.reject(new MonitorError(describeEnd(`the monitor had ended before ${JSON.stringify(line)}`, end.exitCode, end.signalCode, this._stderr),
        { ...end, stderr: this._stderr, line }));
    }
    return new Promise((resolve, reject) => {
      this._pending.push({ line, resolve, reject });
      this._child.stdin.write(`${line}\n`);
    });
  }

  _receive(text) {
    this._buffer += text;
    let newline;
    while ((newline = this._buffer.indexOf('\n')) !== -1) {
      const answer = this._buffer.slice(0, newline);
      this._buffer = this._buffer.slice(newline + 1);
      if (this._ready) {
        const ready = this._ready;
        this._ready = null;
        if (answer === 'READY') ready.resolve();
        else this._abandon(ready.reject, `the monitor said ${JSON.stringify(answer)} instead of READY`);
        continue;
      }
      const request = this._pending.shift();
      if (!request) continue;
      if (answer === `OK ${request.line}`) request.resolve();
      else this._abandon(request.reject, `the monitor answered ${JSON.stringify(answer)} to ${JSON.stringify(request.line)}`);
    }
  }

  // An answer out of step: nothing later can be trusted, so the monitor is ended.
  _abandon(reject, message) {
    reject(new MonitorError(message, { stderr: this._stderr }));
    this._child.kill('SIGKILL');
  }

  _error(what, line) {
    const { exitCode, signalCode } = this._end;
    return new MonitorError(describeEnd(what, exitCode, signalCode, this._stderr),
      { exitCode, signalCode, stderr: this._stderr, line });
  }
}

module.exports = { spawn, Monitor, MonitorError, PidwardenNotFoundError, findBinary, guardedCommand };
