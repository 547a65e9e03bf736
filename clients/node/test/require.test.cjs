// The CommonJS entry point is the same package: the same objects as the ES module one.
const { test } = require('node:test');
const assert = require('node:assert/strict');

test('require and import give the same objects', async () => {
  const required = require('..');
  const imported = await import('../index.mjs');
  for (const name of ['spawn', 'Monitor', 'MonitorError', 'PidwardenNotFoundError', 'findBinary']) {
    assert.equal(typeof required[name], 'function', name);
    assert.equal(imported[name], required[name], name);
  }
  assert.equal(imported.default, required);
});

test('a guarded child from the CommonJS entry point', async () => {
  const child = require('..').spawn('sh', ['-c', 'exit 7'], { binary: process.env.PIDWARDEN });
  const [code] = await require('node:events').once(child, 'exit');
  assert.equal(code, 7);
});
