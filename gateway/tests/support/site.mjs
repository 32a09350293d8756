// A test site on 127.0.0.1: socat pseudo-terminal pairs with ptzsim --json
// on the far end, and ptzd with a configuration made for the test. Every
// wait is bounded and ends on an event (a line read, a process ending).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';

export const deadlineMs = 20000;

// Where the built programs are: PTZ_BUILD_DIR, set by ctest.
export function buildDir() {
  const dir = process.env.PTZ_BUILD_DIR;
  if (!dir) throw new Error('PTZ_BUILD_DIR must name the build tree');
  return path.resolve(dir);
}

export function workDir(prefix = 'ptz-site-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// One site for the cases of a describe block. before() makes its folder
// (site.dir) and runs setUp(site), which starts what the cases need and
// keeps it on site as camera, gateway and browser; after() stops what was
// started, the browser first, and removes the folder. A case may put a
// camera of its own in site.camera: that one is stopped.
export function siteForCases(prefix, setUp) {
  const site = {};
  before(async () => {
    site.dir = workDir(prefix);
    await setUp(site);
  });
  after(async () => {
    await site.browser?.close();
    await site.gateway?.stop();
    await site.camera?.stop();
    if (site.dir) fs.rmSync(site.dir, { recursive: true, force: true });
  });
  return site;
}

// A child process whose stdout lines are kept and can be waited for.
export class Child {
  constructor(command, args, options = {}) {
    this.name = path.basename(command);
    this.process = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.exited = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        resolve({ code, signal });
        this.check();
      });
    });
    readline.createInterface({ input: this.process.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.check();
    });
    this.process.stderr.on('data', (data) => { this.stderr += data; });
  }

  check() {
    this.waiters = this.waiters.filter((waiter) => !waiter());
  }

  // Resolves with the first line at or after index `from` that matches.
  waitForLine(match, { from = 0, timeoutMs = deadlineMs } = {}) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`${this.name}: no line matching ${match} within ${timeoutMs} ms; ` +
          `stdout: ${this.lines.slice(-20).join('\n')}\nstderr: ${this.stderr.slice(-2000)}`));
      }, timeoutMs);
      const waiter = () => {
        const index = this.lines.findIndex((line, i) => i >= from && match(line));
        if (index >= 0) {
          clearTimeout(timer);
          resolve({ line: this.lines[index], index });
          return true;
        }
        if (this.exitCode !== undefined || this.exitSignal) {
          clearTimeout(timer);
          reject(new Error(`${this.name} ended (${this.exitCode ?? this.exitSignal}) ` +
            `before a line matching ${match}; stderr: ${this.stderr.slice(-2000)}`));
          return true;
        }
        return false;
      };
      if (!waiter()) this.waiters.push(waiter);
    });
  }

  async stop(signal = 'SIGTERM', timeoutMs = 5000) {
    if (this.exitCode !== undefined || this.exitSignal) return this.exited;
    this.process.kill(signal);
    const timer = setTimeout(() => this.process.kill('SIGKILL'), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// ptzsim --json on the far end of a socat pseudo-terminal pair: `device` is
// the end a line's `serial =` opens; `events()` are ptzsim's JSON objects.
export class SimulatedCamera {
  // args: more of ptzsim's options ('--picture', '127.0.0.1:0', say).
  static async start(dir, name, args = []) {
    const near = path.join(dir, `${name}-near`);
    const far = path.join(dir, `${name}-far`);
    const socat = new Child('socat', ['-d', '-d',
      `pty,raw,echo=0,link=${near}`, `pty,raw,echo=0,link=${far}`]);
    // socat says "starting data transfer loop" once both ends exist.
    await waitFor(() => socat.stderr.includes('starting data transfer loop'),
      () => `socat did not start: ${socat.stderr}`);
    const ptzsim = new Child(path.join(buildDir(), 'ptzsim'), ['--serial', far, '--json', ...args]);
    const camera = new SimulatedCamera();
    Object.assign(camera, { socat, ptzsim, device: near });
    return camera;
  }

  events() {
    return this.ptzsim.lines.flatMap((line) => {
      try {
        return [JSON.parse(line)];
      } catch {
        return [];
      }
    });
  }

  frames(address) {
    return this.events().filter((e) => e.event === 'frame' && (address === undefined || e.address === address));
  }

  // Resolves with the first frame at or after index `from` (over all of
  // ptzsim's lines) that matches.
  async waitForFrame(match, options) {
    const { line, index } = await this.ptzsim.waitForLine((text) => {
      try {
        const event = JSON.parse(text);
        return event.event === 'frame' && match(event);
      } catch {
        return false;
      }
    }, options);
    return { frame: JSON.parse(line), index };
  }

  get lineCount() { return this.ptzsim.lines.length; }

  async stop() {
    await this.ptzsim.stop();
    await this.socat.stop();
  }
}

export async function waitFor(condition, describe, timeoutMs = deadlineMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(typeof describe === 'function' ? describe() : describe);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// ptzd with the given configuration text; resolves once it listens, with
// its base address ("http://127.0.0.1:PORT").
export class Gateway {
  static async start(dir, configText, extraArgs = []) {
    const config = path.join(dir, 'ptzd.toml');
    fs.writeFileSync(config, configText);
    const child = new Child(path.join(buildDir(), 'ptzd'), ['--config', config, ...extraArgs],
      { cwd: dir });
    const { line } = await child.waitForLine((text) => /listening on http:\/\//.test(text));
    const gateway = new Gateway();
    Object.assign(gateway, { child, config, base: line.match(/http:\/\/[^\s]+/)[0].replace(/\/$/, '') });
    return gateway;
  }

  async request(method, pathName, body, headers = {}) {
    const response = await fetch(this.base + pathName, {
      method,
      headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
  }

  async stop() {
    return this.child.stop();
  }
}
