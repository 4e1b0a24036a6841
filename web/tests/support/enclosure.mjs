// Starts the simulated enclosure for one test file: board-sim and middleware-sim in a fresh
// sandbox under the temporary directory, on ports claimed for it (tests/support/claim-ports.py:
// no other test on the machine is handed them while it runs), laid out by the same scripts that
// scripts/run-sim uses. The programs come from VT_BUILD_DIR (default: build/ of the project).
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const project = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const buildDir = resolve(project, process.env.VT_BUILD_DIR || 'build');

// Polls condition() every 50 ms until it answers something truthy; fails after timeoutMs, and at
// once when the optional hopeless() names a reason the condition can no longer come true.
export async function waitFor(condition, timeoutMs, what, hopeless = () => '') {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await condition();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    const reason = hopeless();
    if (reason) throw new Error(`gave up waiting for ${what}: ${reason}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Claims `count` ports the way the C++ tests do; the claim lasts until release() (or until this
// process ends, which closes the claimer's input).
function claimPorts(count) {
  const claimer = spawn('/usr/bin/python3', [join(project, 'tests/support/claim-ports.py'), String(count)], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let printed = '';
  let complaint = '';
  claimer.stderr.on('data', (chunk) => (complaint += chunk));
  return new Promise((resolveClaim, reject) => {
    claimer.stdout.on('data', (chunk) => {
      printed += chunk;
      if (!printed.includes('\n')) return;
      const ports = printed.trim().split(' ').map(Number);
      // The claim keeps no test file running: when this process ends, so does the claimer.
      claimer.unref();
      for (const stream of [claimer.stdin, claimer.stdout, claimer.stderr]) stream.unref();
      resolveClaim({ ports, release: () => claimer.stdin.end() });
    });
    claimer.on('exit', (status) => reject(new Error(`no ports claimed (status ${status}): ${complaint}`)));
  });
}

// Why the service can no longer come to serve: it has ended, or cannot listen on a port.
function serviceFailure(service) {
  if (service.exitCode !== null || service.signalCode !== null) {
    return `the service ended (${service.exitCode ?? service.signalCode})`;
  }
  return service.output().includes('cannot listen') ? 'the service cannot listen on a port' : '';
}

function started(program, args, options) {
  const child = spawn(program, args, Object.assign({ stdio: ['ignore', 'pipe', 'pipe'] }, options));
  const output = [];
  child.stdout.on('data', (chunk) => output.push(chunk));
  child.stderr.on('data', (chunk) => output.push(chunk));
  child.output = () => Buffer.concat(output).toString();
  return child;
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolveStop) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolveStop();
    });
    child.kill('SIGTERM');
  });
}

// A stand-in of the Telegram Bot API for the service's bot: getMe names a bot, getUpdates holds
// each long poll for its timeout and delivers nothing, anything else is accepted. A token with
// "refused" in it is refused as Telegram refuses a wrong one.
async function startBotApi() {
  const server = createHttpServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      const method = request.url.split('?')[0].split('/').pop();
      const answer = (result) => {
        response.setHeader('Content-Type', 'application/json');
        response.end(JSON.stringify({ ok: true, result }));
      };
      if (request.url.includes('refused')) {
        response.statusCode = 401;
        response.setHeader('Content-Type', 'application/json');
        return response.end(JSON.stringify({ ok: false, error_code: 401, description: 'Unauthorized' }));
      }
      if (method === 'getMe') return answer({ id: 1, is_bot: true, first_name: 'Grow box', username: 'GrowBoxTestBot' });
      if (method !== 'getUpdates') return answer(true);
      let timeout = 0;
      try {
        timeout = Number(JSON.parse(body || '{}').timeout) || 0;
      } catch (error) {
        timeout = 0;
      }
      setTimeout(() => answer([]), Math.min(Math.max(timeout, 0), 30) * 1000);
      return undefined;
    });
  });
  await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
  return server;
}

export async function startEnclosure() {
  for (const program of ['middleware-sim', 'board-sim']) {
    if (!existsSync(join(buildDir, program))) throw new Error(`${join(buildDir, program)} is missing: build the project first`);
  }
  const base = mkdtempSync(join(tmpdir(), 'vt-web-'));
  const root = join(base, 'root');
  const work = join(base, 'work');
  const bin = join(base, 'bin');
  execFileSync('sh', [join(project, 'sim/prepare-sandbox.sh'), root]);
  execFileSync('sh', [join(project, 'sim/prepare-workdir.sh'), work, bin]);
  execFileSync(join(buildDir, 'board-sim'), ['--write-image', join(root, 'qzr/res/firmware.hex')], { cwd: project, stdio: 'ignore' });

  const board = started(join(buildDir, 'board-sim'), ['--root', root, '--fast'], { cwd: project });
  await waitFor(() => existsSync(join(root, 'dev/ttyS0')) && existsSync(join(root, 'board-sim.sock')), 10000, 'board-sim').catch(
    async (error) => {
      await stop(board);
      throw new Error(`${error.message}\n${board.output()}`);
    },
  );

  const botApi = await startBotApi();
  const claim = await claimPorts(2);
  const [http, udp] = claim.ports;
  const env = Object.assign({}, process.env, { PATH: `${bin}:${process.env.PATH}`, VT_SANDBOX_ROOT: root, TZ: 'UTC' });
  const launch = () => started(join(buildDir, 'middleware-sim'), [
    '--root', root, '--http-port', String(http), '--udp-port', String(udp),
    '--telegram-api', `http://127.0.0.1:${botApi.address().port}`,
  ], { cwd: work, env });
  let service = launch();
  const url = `http://127.0.0.1:${http}`;
  const serves = async () => (await fetch(`${url}/`)).ok;
  await waitFor(serves, 30000, 'the service to serve its page', () => serviceFailure(service)).catch(async (error) => {
    await stop(service);
    await stop(board);
    botApi.close();
    botApi.closeAllConnections();
    claim.release();
    throw new Error(`${error.message}\n${service.output()}`);
  });

  return {
    url,
    root,
    base,
    get service() {
      return service;
    },
    board,
    // Ends the service, as a reboot of the box does; start() brings it back and resolves once it
    // serves its page again.
    stopService: () => stop(service),
    async startService() {
      service = launch();
      await waitFor(serves, 30000, 'the service to serve its page again', () => serviceFailure(service));
    },
    // One control-channel command of board-sim; resolves to the answer lines before "ok".
    control(command) {
      return new Promise((resolveAnswer, reject) => {
        const socket = createConnection(join(root, 'board-sim.sock'));
        let text = '';
        socket.on('data', (chunk) => {
          text += chunk;
          const lines = text.split('\n');
          const end = lines.findIndex((line) => line === 'ok' || line.startsWith('error'));
          if (end >= 0) {
            socket.end();
            if (lines[end] === 'ok') resolveAnswer(lines.slice(0, end));
            else reject(new Error(`board-sim: ${lines[end]}`));
          }
        });
        socket.on('error', reject);
        socket.write(`${command}\n`);
      });
    },
    toolsLog() {
      try {
        return readFileSync(join(root, 'var/log/tools.log'), 'utf8');
      } catch (error) {
        return '';
      }
    },
    async stop() {
      await stop(service);
      await stop(board);
      botApi.close();
      botApi.closeAllConnections();
      claim.release();
      rmSync(base, { recursive: true, force: true });
    },
  };
}
