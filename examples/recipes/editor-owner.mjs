#!/usr/bin/env node
// An editor-like owner: it starts a stdio server and talks to it, request after request,
// until it is told to stop or is killed. However it ends, SIGKILL included, the server and
// what the server started end with it.
//
//   PIDWARDEN=build/pidwarden examples/recipes/editor-owner.mjs
//
// Its first line names the pids; it then converses until its standard input ends.
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
// In a project of your own: import { spawn } from 'pidwarden';
import { spawn } from '../../clients/node/index.mjs';

const serverPath = fileURLToPath(new URL('./stdio-server.mjs', import.meta.url));

// One line: the server runs in place of pidwarden (guard-parent mode), in a session of its
// own, and dies with its group when this process ends.
const server = spawn(process.execPath, [serverPath], { stdio: ['pipe', 'pipe', 'inherit'] });

const answers = createInterface({ input: server.stdout });
let next = 1;
const waiting = new Map();
answers.on('line', (line) => {
  const answer = JSON.parse(line);
  waiting.get(answer.id)?.(answer.result);
  waiting.delete(answer.id);
});
function request(method, params) {
  const id = next++;
  server.stdin.write(JSON.stringify({ id, method, params }) + '\n');
  return new Promise((resolve) => waiting.set(id, resolve));
}

const hello = await request('hello');
console.log(`editor ${process.pid} server ${hello.server} indexer ${hello.indexer}`);
// The conversation goes on, one request after another, until stdin ends or a kill comes.
let talking = true;
process.stdin.resume();
process.stdin.on('end', () => { talking = false; });
while (talking) await request('echo', { at: Date.now() });
server.stdin.end();
