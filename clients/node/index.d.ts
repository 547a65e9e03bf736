import type { ChildProcess, SpawnOptions } from 'node:child_process';

export interface GuardOptions {
  /** The process whose end kills the command: this process (default) or one of its ancestors. */
  owner?: number;
  /** Also kill what leaves the command's process group (setsid children, daemons). */
  tree?: boolean;
  /** The pidwarden program; by default PIDWARDEN, else found on PATH. */
  binary?: string;
}

export type GuardedSpawnOptions = SpawnOptions & GuardOptions;

export interface GuardedChildProcess extends ChildProcess {
  /** Which pidwarden mode runs the command. */
  pidwardenMode: 'guard-parent' | 'supervise';
}

/** child_process.spawn with the command guarded by pidwarden. */
export function spawn(command: string, args?: readonly string[], options?: GuardedSpawnOptions): GuardedChildProcess;
export function spawn(command: string, options?: GuardedSpawnOptions): GuardedChildProcess;

/** The path of the pidwarden program: PIDWARDEN, else along PATH. */
export function findBinary(env?: NodeJS.ProcessEnv): string;

/** The command line spawn runs, and whether it is guard-parent mode. */
export function guardedCommand(command: string, args: readonly string[], options?: GuardOptions):
  { file: string; argv: string[]; guardParent: boolean };

export interface MonitorOptions {
  /** The owner: by default this process's parent. */
  owner?: number;
  tree?: boolean;
  binary?: string;
}

export class Monitor {
  /** Starts a monitor beside this process (the controller); resolves once it is ready. */
  static start(options?: MonitorOptions): Promise<Monitor>;
  readonly owner: number;
  /** The tracked pid, or null. */
  readonly tracked: number | null;
  /** The monitor's own pid. */
  readonly pid: number;
  /** The monitor's exit code once it has ended, else null. */
  readonly exitCode: number | null;
  /** Resolves once pid, a direct child of this process, is held by the monitor. */
  track(pid: number): Promise<void>;
  /** Resolves once the group of pid has been sent SIGKILL (nothing happens if not tracked). */
  untrack(pid: number): Promise<void>;
  /** Kills what is tracked and ends the monitor; resolves once it has exited. */
  close(): Promise<void>;
}

export class MonitorError extends Error {
  readonly exitCode: number | null;
  readonly signalCode: NodeJS.Signals | null;
  readonly stderr: string;
  readonly line: string | null;
}

export class PidwardenNotFoundError extends Error {
  readonly code: 'ENOENT';
}

declare const pidwarden: {
  spawn: typeof spawn;
  Monitor: typeof Monitor;
  MonitorError: typeof MonitorError;
  PidwardenNotFoundError: typeof PidwardenNotFoundError;
  findBinary: typeof findBinary;
  guardedCommand: typeof guardedCommand;
};
export default pidwarden;
