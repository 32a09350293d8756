// The control panel in a real browser, against ptzd with a socat pair and
// ptzsim --json on the far end of one line and a simulated camera on another.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { buildDir, Gateway, SimulatedCamera, waitFor, workDir } from '../support/site.mjs';

const sourceDir = path.resolve(import.meta.dirname, '../../..');
const webRoot = path.join(sourceDir, 'gateway/web');

function bytesOf(frame) {
  return frame.hex.replace(/[^0-9a-f]/gi, '').match(/../g).map((pair) => parseInt(pair, 16));
}

async function pressCentre(page, locator) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  return box;
}

// A line over the socat pair (when there is a device) and a simulated one.
function siteConfig({ device, server = '' }) {
  const bench = device ? `
[[line]]
name = "bench"
serial = "${device}"
[[line.camera]]
name = "dock"
address = 2
presets = { 1 = "door", 2 = "ramp" }
` : '';
  return `
[server]
listen = "127.0.0.1:0"
web_root = "${webRoot}"
${server}
${bench}
[[line]]
name = "sim"
simulated = true
[[line.camera]]
name = "gate"
address = 1
`;
}

describe('control panel', () => {
  let dir;
  let camera;
  let gateway;
  let browser;

  before(async () => {
    dir = workDir('ptz-web-');
    camera = await SimulatedCamera.start(dir, 'bench');
    gateway = await Gateway.start(dir, siteConfig({ device: camera.device }));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await gateway?.stop();
    await camera?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  async function openPanel(cameraName = 'dock', viewport = { width: 1440, height: 900 }) {
    const page = await browser.newPage({ viewport });
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${gateway.base}/#${cameraName}`);
    await page.locator('#camera-name', { hasText: cameraName }).waitFor();
    // The event stream is up, so moves carry its session.
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    page.errors = errors;
    return page;
  }

  test('holding a pad button moves the camera until release, then stops it', async () => {
    const page = await openPanel();
    const from = camera.lineCount;
    await pressCentre(page, page.getByRole('button', { name: 'Right', exact: true }));
    await camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await page.locator('#camera-state', { hasText: 'moving right' }).waitFor();
    await page.waitForTimeout(600);
    await page.mouse.up();
    const { index } = await camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    const seen = camera.ptzsim.lines.slice(from, index + 1).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame').map((e) => e.command);
    assert.deepEqual([...new Set(seen)], ['CMD_RIGHT', 'CMD_STOP'], 'a move held, then one stop');
    await page.locator('#camera-state', { hasText: 'idle' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the pointer leaving the button and the page losing focus both stop', async () => {
    const page = await openPanel();
    const up = page.getByRole('button', { name: 'Up', exact: true });
    for (const end of ['leave', 'hidden']) {
      const from = camera.lineCount;
      const box = await pressCentre(page, up);
      await camera.waitForFrame((f) => f.command === 'CMD_UP', { from });
      if (end === 'leave') {
        await page.mouse.move(box.x + box.width * 3, box.y + box.height * 3);
      } else {
        await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      }
      await camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
      await page.mouse.up();
    }
    await page.close();
  });

  test('arrow keys move, two at once go diagonally, Space stops', async () => {
    const page = await openPanel();
    let from = camera.lineCount;
    await page.keyboard.down('ArrowUp');
    await page.keyboard.down('ArrowLeft');
    await camera.waitForFrame((f) => f.command === 'CMD_UP_LEFT', { from });
    await page.keyboard.up('ArrowLeft');
    await page.keyboard.up('ArrowUp');
    await camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });

    from = camera.lineCount;
    await page.keyboard.down('ArrowDown');
    await camera.waitForFrame((f) => f.command === 'CMD_DOWN', { from });
    await page.keyboard.press(' ');
    await camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
    await page.keyboard.up('ArrowDown');
    await page.close();
  });

  test('the speed sliders set the speed and show the frame byte', async () => {
    const page = await openPanel();
    await page.locator('#pan-speed').fill('100');
    await page.locator('#tilt-speed').fill('255');
    await page.locator('#pan-speed-value', { hasText: 'frame byte 63' }).waitFor();
    await page.locator('#tilt-speed-value', { hasText: 'frame byte 160' }).waitFor();
    const state = await gateway.request('GET', '/api/cameras/dock');
    assert.deepEqual([state.body.speed.pan, state.body.speed.tilt], [100, 255]);

    const from = camera.lineCount;
    await page.locator('#tilt-speed').blur();
    await page.keyboard.down('ArrowRight');
    const { frame } = await camera.waitForFrame((f) => f.command === 'CMD_RIGHT', { from });
    await page.keyboard.up('ArrowRight');
    await camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
    assert.deepEqual(bytesOf(frame).slice(5, 7), [63, 160]);
    await page.close();
  });

  test('presets: store with a confirmation, call, rename', async () => {
    const page = await openPanel();
    let from = camera.lineCount;
    await page.getByLabel('Preset number').fill('7');
    await page.getByLabel('Preset name').fill('gate post');
    await page.getByRole('button', { name: 'Store here' }).click();
    // Cancelling the confirmation sends nothing.
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Store here' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Store' }).click();
    const { frame: stored } = await camera.waitForFrame((f) => f.command === 'CMD_SET_PRESET', { from });
    assert.equal(bytesOf(stored)[5], 7);
    assert.equal(camera.frames().filter((f) => f.command === 'CMD_SET_PRESET' && bytesOf(f)[5] === 7).length, 1,
      'the cancelled store sent nothing');
    const card = page.locator('.preset[data-preset="7"]');
    await card.locator('.preset-name', { hasText: 'gate post' }).waitFor();

    from = camera.lineCount;
    await card.getByRole('button', { name: /^Go to preset 7/ }).click();
    const { frame: called } = await camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET', { from });
    assert.equal(bytesOf(called)[5], 7);

    await card.getByRole('button', { name: /^Rename preset 7/ }).click();
    await page.locator('#rename-input').fill('north gate');
    await page.locator('#rename-dialog').getByRole('button', { name: 'Rename' }).click();
    await card.locator('.preset-name', { hasText: 'north gate' }).waitFor();
    const state = await gateway.request('GET', '/api/cameras/dock');
    assert.equal(state.body.presets['7'], 'north gate');
    await page.close();
  });

  test('a two-step tour runs with its running step highlighted, and stops', async () => {
    const page = await openPanel();
    const from = camera.lineCount;
    const rows = page.locator('#tour-steps tbody tr');
    assert.equal(await rows.count(), 2);
    await page.getByLabel('Step 1 Preset').fill('1');
    await page.getByLabel('Step 1 Dwell seconds').fill('1');
    await page.getByLabel('Step 2 Preset').fill('2');
    await page.getByLabel('Step 2 Dwell seconds').fill('1');
    await page.getByRole('button', { name: 'Start tour' }).click();
    const first = await camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET', { from });
    assert.equal(bytesOf(first.frame)[5], 1);
    await page.locator('#tour-steps tr[data-step="0"][aria-current="step"]').waitFor();
    const second = await camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET', { from: first.index + 1 });
    assert.equal(bytesOf(second.frame)[5], 2);
    await page.locator('#tour-steps tr[data-step="1"][aria-current="step"]').waitFor();
    await page.locator('.camera-button[data-camera="dock"]', { hasText: 'touring' }).waitFor();
    await page.getByRole('button', { name: 'Stop tour' }).click();
    await page.locator('#camera-state', { hasText: 'idle' }).waitFor();
    await page.close();
  });

  test('a tour step with a dwell of 0 is refused on the page, as the API would', async () => {
    const page = await openPanel();
    const sent = [];
    page.on('request', (request) => { if (request.url().endsWith('/tour')) sent.push(request.method()); });
    await page.getByLabel('Step 1 Dwell seconds').fill('0');
    await page.getByRole('button', { name: 'Start tour' }).click();
    await page.locator('#error', { hasText: /./ }).waitFor();
    assert.deepEqual(sent, [], 'nothing sent');
    assert.match(await page.locator('#error').textContent(), /dwell of 1 to 255/);
    await page.close();
  });

  test('aux switches go on and off', async () => {
    const page = await openPanel();
    const from = camera.lineCount;
    const aux = page.getByRole('button', { name: 'Aux 14' });
    await aux.click();
    await camera.waitForFrame((f) => f.command === 'CMD_AUX14_ON', { from });
    await page.locator('[data-aux="14"][aria-pressed="true"]').waitFor();
    await aux.click();
    await camera.waitForFrame((f) => f.command === 'CMD_AUX14_OFF', { from });
    await page.close();
  });

  test('the frame log shows frames in words and hex, and holds them while paused', async () => {
    const page = await openPanel();
    await gateway.request('POST', '/api/cameras/dock/presets/2/goto');
    const entry = page.locator('#frame-log li', { hasText: 'A0 02' }).first();
    await entry.waitFor();
    await page.getByRole('button', { name: 'Pause' }).click();
    const shown = await page.locator('#frame-log li').count();
    await gateway.request('POST', '/api/cameras/dock/presets/1/goto');
    await page.getByRole('button', { name: /Resume \(1 new\)/ }).waitFor();
    assert.equal(await page.locator('#frame-log li').count(), shown);
    await page.getByRole('button', { name: /Resume/ }).click();
    await waitFor(async () => await page.locator('#frame-log li').count() > shown, 'resumed log');
    await page.close();
  });

  test('the live view follows the camera model', async () => {
    const page = await openPanel('gate');
    const needle = page.locator('#pan-needle');
    const before = await needle.getAttribute('x2');
    await page.keyboard.down('ArrowRight');
    await waitFor(async () => (await needle.getAttribute('x2')) !== before, 'the pan needle never moved');
    await page.keyboard.up('ArrowRight');
    await page.locator('#camera-state', { hasText: 'idle' }).waitFor();
    const state = await gateway.request('GET', '/api/cameras/gate');
    assert.ok(state.body.position.pan > 0, 'the model turned right');
    await page.close();
  });

  test('a page closed mid-move, or cut off from the network, leaves no camera running', async () => {
    for (const end of ['close', 'offline']) {
      const page = await openPanel();
      const context = page.context();
      const from = camera.lineCount;
      await pressCentre(page, page.getByRole('button', { name: 'Left', exact: true }));
      await camera.waitForFrame((f) => f.command === 'CMD_LEFT', { from });
      const cutAt = Date.now();
      if (end === 'close') await page.close({ runBeforeUnload: false });
      else await context.setOffline(true);
      await camera.waitForFrame((f) => f.command === 'CMD_STOP', { from, timeoutMs: 5000 });
      // The dead-man timeout is 1 s; allow for a loaded machine.
      assert.ok(Date.now() - cutAt < 4000, `${end}: stopped after ${Date.now() - cutAt} ms`);
      await context.close();
    }
  });

  test('screenshots at phone and desktop sizes', async () => {
    const out = path.join(buildDir(), 'screenshots');
    fs.mkdirSync(out, { recursive: true });
    for (const [name, viewport] of [['phone', { width: 360, height: 780 }], ['desktop', { width: 1440, height: 900 }]]) {
      const page = await openPanel('dock', viewport);
      await gateway.request('POST', '/api/cameras/dock/presets/1/goto');
      await page.locator('#frame-log li').first().waitFor();
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `${name}: the page is ${width} px wide`);
      await page.screenshot({ path: path.join(out, `panel-${name}.png`), fullPage: true });
      await page.close();
    }
  });

  // Last: it takes the line away.
  test('a line that goes away shows as down, and as up when it is back', async () => {
    const page = await openPanel();
    const badge = page.locator('.line[data-line="bench"] [data-line-state]');
    await badge.filter({ hasText: 'up' }).waitFor();
    await camera.stop();
    await badge.filter({ hasText: /down|reconnecting/ }).waitFor();
    camera = await SimulatedCamera.start(dir, 'bench');
    await badge.filter({ hasText: 'up' }).waitFor({ timeout: 15000 });
    await page.close();
  });
});

describe('control panel with an access token', () => {
  test('asks for the token once and keeps it for the session', async () => {
    const dir = workDir('ptz-web-token-');
    const tokenFile = path.join(dir, 'token');
    fs.writeFileSync(tokenFile, 'correct-horse-battery\n', { mode: 0o600 });
    const gateway = await Gateway.start(dir, siteConfig({ server: `token_file = "${tokenFile}"` }));
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.goto(`${gateway.base}/`);
      const dialog = page.locator('#token-dialog');
      await dialog.waitFor();
      await page.locator('#token-input').fill('correct-horse-battery');
      await dialog.getByRole('button', { name: 'Sign in' }).click();
      await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
      await page.locator('#link-state', { hasText: 'connected' }).waitFor();
      await page.reload();
      await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
      assert.equal(await dialog.isVisible(), false, 'asked only once');
      const stored = await page.evaluate(() => localStorage.length);
      assert.equal(stored, 0, 'nothing kept beyond the session');
    } finally {
      await browser.close();
      await gateway.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
