// The ES module entry point: the same objects as the CommonJS one, so that a program that
// mixes both shares one Monitor class.
import pidwarden from './index.cjs';

export const { spawn, Monitor, MonitorError, PidwardenNotFoundError, findBinary, guardedCommand } = pidwarden;
export default pidwarden;
