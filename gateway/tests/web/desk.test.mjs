// The panel at a control desk: Space that stops wherever the focus is,
// arrows that walk the camera list, the desk's keys, names that stay
// apart, preset names measured as the gateway measures them, a phone's
// first screen, and the smaller things an operator meets all day. Against
// ptzd with ptzsim on the far end of a socat pair ("dock", address 2).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openPanel as openPage } from '../support/browser.mjs';
import { panelForCases } from '../support/panel-site.mjs';
import { waitFor } from '../support/site.mjs';

const lobby = Array.from({ length: 13 }, (_, n) => `main-entrance-lobby-dome-camera-${String(n + 1).padStart(2, '0')}`);
const lobbyLine = `
[[line]]
name = "lobby"
simulated = true
${lobby.map((name, n) => `[[line.camera]]\nname = "${name}"\naddress = ${n + 1}\n`).join('\n')}`;

// The frames of dock on the wire since `from`, as command names.
function dockCommands(site, from) {
  return site.camera.ptzsim.lines.slice(from).map((line) => JSON.parse(line))
    .filter((e) => e.event === 'frame' && e.address === 2).map((e) => e.command);
}

describe('control panel at a desk', () => {
  const site = panelForCases('ptz-web-desk-', { realLine: true, cameras: 8, extra: lobbyLine });
  const openPanel = (camera = 'dock', viewport = undefined) =>
    openPage(site.browser, site.gateway.base, { camera, viewport });

  // Moves dock as another client does, and waits for it on the wire.
  async function moveDock(from) {
    await site.gateway.request('POST', '/api/cameras/dock/move', { direction: 'left', timeout_ms: 5000 });
    return (await site.camera.waitForFrame((f) => f.command === 'CMD_LEFT' && f.address === 2, { from })).index;
  }

  test('Space stops the camera wherever the focus is, but a text field', async () => {
    const page = await openPanel();
    // What was clicked last keeps the focus: Space must not do it again.
    const targets = [
      ['the Go of a preset', () => page.locator('.preset[data-preset="1"]').getByRole('button', { name: /^Go to/ }).click()],
      ['Start tour', () => page.getByRole('button', { name: 'Start tour' }).click()],
      ['a camera row', () => page.locator('.camera-button[data-camera="dock"]').focus()],
      ['a pad button', () => page.getByRole('button', { name: 'Up', exact: true }).focus()],
      ['a checkbox', () => page.getByLabel('Selected camera only').focus()],
      ['a slider', () => page.locator('#pan-speed').focus()],
    ];
    for (const [what, focus] of targets) {
      await focus();
      // The tour's or the preset's own frames are before the move.
      const moved = await moveDock(site.camera.lineCount);
      await page.keyboard.press(' ');
      await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from: moved });
      // Room for a repeated Go or a restarted tour to show.
      await page.waitForTimeout(300);
      assert.deepEqual([...new Set(dockCommands(site, moved))], ['CMD_LEFT', 'CMD_STOP'], `${what}: ${dockCommands(site, moved)}`);
      assert.equal(await page.getByLabel('Selected camera only').isChecked(), false, `${what}: nothing toggled`);
    }
    // In a text field Space is a space.
    const from = site.camera.lineCount;
    await page.getByLabel('Preset name').focus();
    await page.keyboard.press(' ');
    await page.waitForTimeout(300);
    assert.deepEqual(dockCommands(site, from), []);
    assert.equal(await page.getByLabel('Preset name').inputValue(), ' ');
    assert.match(await page.locator('.move .hint').textContent(), /Space stops, wherever the focus is but a text field/);
    await page.close();
  });

  test('arrow keys walk the camera list and steer only outside it', async () => {
    const page = await openPanel();
    const focused = () => page.evaluate(() => document.activeElement.dataset.camera ?? document.activeElement.textContent);
    const from = site.camera.lineCount;
    await page.locator('.camera-button[data-camera="dock"]').focus();
    await page.keyboard.press('ArrowDown');
    assert.match(await focused(), /^north/, 'the next line heading');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'gate');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'dock');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('End');
    assert.equal(await focused(), lobby.at(-1));
    await page.waitForTimeout(300);
    assert.deepEqual(dockCommands(site, from), [], 'nothing moved');
    assert.equal(await page.locator('#camera-name').textContent(), 'dock', 'walking picks nothing');

    await page.locator('#log-pause').focus();
    await page.keyboard.down('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await page.keyboard.up('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    await page.close();
  });

  test('names that differ at the end look different, cut or not, at a desk, a laptop and a phone', async () => {
    for (const width of [1440, 1280, 360]) {
      const page = await openPanel('dock', { width, height: 800 });
      const shown = await page.locator('.line[data-line="lobby"] .camera-button').evaluateAll((rows) => rows.map((row) => {
        const title = row.querySelector('.camera-title').getBoundingClientRect();
        const end = row.querySelector('.name-end');
        const box = end.getBoundingClientRect();
        return {
          whole: row.textContent.includes(row.title) && row.title === row.dataset.camera,
          end: end.textContent,
          seen: box.width > 0 && box.left >= title.left && box.right <= title.right + 0.5 && end.scrollWidth <= end.clientWidth + 0.5,
        };
      }));
      assert.equal(shown.length, 13);
      assert.ok(shown.every((row) => row.whole && row.seen), `${width}: ${JSON.stringify(shown)}`);
      assert.equal(new Set(shown.map((row) => row.end)).size, 13, `${width}: the ends tell them apart`);
      await page.close();
    }
  });

  test('preset names are measured in UTF-8 bytes, a refused rename keeps the text, and names are isolated', async () => {
    const page = await openPanel();
    const puts = [];
    page.on('request', (request) => { if (request.method() === 'PUT' && /presets\/2$/.test(request.url())) puts.push(request.url()); });
    const card = page.locator('.preset[data-preset="2"]');
    const dialog = page.locator('#rename-dialog');
    const input = page.locator('#rename-input');
    // 36 Arabic letters: 36 characters, 72 bytes.
    const long = '\u0628'.repeat(36);
    await card.getByRole('button', { name: /^Rename preset 2/ }).click();
    await input.fill(long);
    await page.locator('#rename-size', { hasText: '72 of 64 bytes' }).waitFor();
    await dialog.getByRole('button', { name: 'Rename' }).click();
    assert.ok(await dialog.isVisible(), 'the dialog stays');
    assert.equal(await input.evaluate((node) => node.validity.valid), false);
    assert.deepEqual(puts, [], 'nothing sent');

    // Refused by the gateway: the text and the reason stay.
    await page.route('**/api/cameras/dock/presets/2', (route) => route.fulfill({ status: 400, json: { error: 'name refused here' } }));
    const fits = '\u0628'.repeat(32);
    await input.fill(fits);
    await dialog.getByRole('button', { name: 'Rename' }).click();
    await page.locator('#rename-error', { hasText: 'name refused here' }).waitFor();
    assert.equal(await input.inputValue(), fits);
    await page.unroute('**/api/cameras/dock/presets/2');
    await dialog.getByRole('button', { name: 'Rename' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal((await site.gateway.request('GET', '/api/cameras/dock')).body.presets['2'], fits, '64 bytes pass');

    await page.getByLabel('Preset name').fill(long);
    assert.equal(await page.getByLabel('Preset name').evaluate((node) => node.validity.valid), false, 'the store field too');

    // A name with a right-to-left override keeps it inside: the sentence
    // around it still reads left to right, its "?" last.
    const trick = 'a\u202egnp.exe';
    assert.equal((await site.gateway.request('PUT', '/api/cameras/dock/presets/2', { name: trick })).status, 204);
    await card.locator('.preset-name', { hasText: trick }).waitFor();
    await card.getByRole('button', { name: /^Store preset 2/ }).click();
    const order = await page.locator('#confirm-text').evaluate((node) => {
      const text = node.firstChild;
      const at = (i) => { const range = document.createRange(); range.setStart(text, i); range.setEnd(text, i + 1); return range.getBoundingClientRect(); };
      const last = at(text.length - 1);
      const first = at(0);
      const close = at(text.textContent.lastIndexOf(')'));
      return { last: last.left, first: first.left, close: close.left, top: last.top === close.top };
    });
    assert.ok(order.last > order.close && order.close > order.first && order.top, JSON.stringify(order));
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
    await site.gateway.request('PUT', '/api/cameras/dock/presets/2', { name: 'ramp' });
    await page.close();
  });

  test('on a 360 by 740 phone a Stop is on the first screen at any scroll, and stops', async () => {
    const page = await openPanel('dock', { width: 360, height: 740 });
    const padStop = page.locator('#stop');
    const fixedStop = page.getByRole('button', { name: 'Stop dock', exact: true });
    const onScreen = async (locator) => {
      const box = await locator.boundingBox();
      return Boolean(box) && box.y >= 0 && box.y + box.height <= 740 && box.height >= 44;
    };
    // The pad's own Stop on the first screen, nothing over the pad.
    assert.ok(await onScreen(padStop), JSON.stringify(await padStop.boundingBox()));
    assert.ok(await fixedStop.isHidden());
    // Scrolled away from the pad: the fixed one, in reach, stops.
    await page.evaluate(() => window.scrollTo(0, 2000));
    await fixedStop.waitFor();
    assert.ok(await onScreen(fixedStop), JSON.stringify(await fixedStop.boundingBox()));
    const from = site.camera.lineCount;
    await moveDock(from);
    await fixedStop.click();
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    await page.close();
  });

  test('keys: digits call presets, brackets pick cameras, Shift+Space stops all, ? lists them', async () => {
    const page = await openPanel();
    let from = site.camera.lineCount;
    await page.keyboard.press('2');
    const { frame } = await site.camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET' && f.address === 2, { from });
    assert.equal(parseInt(frame.hex.replace(/\s/g, '').slice(10, 12), 16), 2);

    await page.keyboard.press(']');
    await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
    await page.keyboard.press('[');
    await page.locator('#camera-name', { hasText: 'dock' }).waitFor();
    await page.keyboard.press('[');
    await page.locator('#camera-name', { hasText: lobby.at(-1) }).waitFor();
    assert.equal(new URL(page.url()).hash, `#${lobby.at(-1)}`);

    from = site.camera.lineCount;
    await moveDock(from);
    await site.gateway.request('POST', '/api/cameras/north-02/move', { direction: 'up', timeout_ms: 5000 });
    await page.keyboard.press('Shift+Space');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    await waitFor(async () => (await site.gateway.request('GET', '/api/cameras/north-02')).body.activity === 'idle',
      'north-02 still moves');

    await page.keyboard.press('?');
    const help = page.getByRole('dialog', { name: 'Keys' });
    await help.waitFor();
    for (const key of ['Space', '1', '[', '?']) assert.ok(await help.locator('kbd', { hasText: key }).count() > 0, key);
    await help.getByRole('button', { name: 'Close' }).click();
    await help.waitFor({ state: 'hidden' });
    await page.close();
  });

  test('a link to another camera in this tab picks it, and a second finger on a row picks it', async () => {
    const page = await openPanel();
    await page.evaluate(() => { location.hash = '#gate'; });
    await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
    await page.evaluate(() => { location.hash = '#dock'; });
    await page.locator('#camera-name', { hasText: 'dock' }).waitFor();

    const finger = (id) => ({ pointerId: id, button: 0, isPrimary: id === 1, pointerType: 'touch', bubbles: true });
    const from = site.camera.lineCount;
    await page.getByRole('button', { name: 'Up', exact: true }).dispatchEvent('pointerdown', finger(1));
    await site.camera.waitForFrame((f) => f.command === 'CMD_UP' && f.address === 2, { from });
    const row = page.locator('.camera-button[data-camera="gate"]');
    await row.dispatchEvent('pointerdown', finger(2));
    await row.dispatchEvent('pointerup', finger(2));
    await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    await page.close();
  });

  test('where it points says it is an estimate and how old the last known position is; frames show times', async () => {
    const page = await openPanel();
    assert.match(await page.locator('#view-heading').textContent(), /estimated/);
    await site.gateway.request('POST', '/api/cameras/dock/presets/1/goto');
    await page.locator('#view-since', { hasText: /preset 1 call, \d+ s ago/ }).waitFor();
    const time = page.locator('#frame-log li time').first();
    await time.waitFor();
    assert.match(await time.textContent(), /^\d\d:\d\d:\d\d\.\d{3}$/);
    const at = Date.parse(await time.getAttribute('datetime'));
    assert.ok(Math.abs(Date.now() - at) < 10000, `the frame's time is ${new Date(at).toISOString()}`);
    await page.close();
  });

  test('a stalled socket: shown after a second, no renewals meanwhile, and its late moves move nothing', async () => {
    let stalled = false;
    const late = [];
    const movesSent = [];
    const page = await openPage(site.browser, site.gateway.base, {
      camera: 'dock',
      prepare: (p) => p.routeWebSocket(/\/api\/events/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((message) => {
          if (/"type":"move"/.test(message)) movesSent.push(Date.now());
          if (stalled) late.push(() => server.send(message));
          else server.send(message);
        });
        server.onMessage((message) => (stalled ? late.push(() => ws.send(message)) : ws.send(message)));
      }),
    });
    const from = site.camera.lineCount;
    await page.keyboard.down('ArrowRight');
    const right = await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    stalled = true;
    const stalledAt = Date.now();
    await page.locator('#link-state', { hasText: 'stalled' }).waitFor();
    const shownAfter = Date.now() - stalledAt;
    assert.ok(shownAfter >= 900 && shownAfter < 2500, `shown after ${shownAfter} ms`);
    const sentBy = movesSent.length;
    // ptzd's dead-man timer stops the camera meanwhile.
    const { index: deadMan } = await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from: right.index });
    await page.waitForTimeout(1000);
    assert.equal(movesSent.length, sentBy, 'no renewal while stalled');
    await page.keyboard.up('ArrowRight');
    // The network comes back with what it held, in order.
    stalled = false;
    for (const send of late.splice(0)) send();
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    await page.waitForTimeout(700);
    const after = dockCommands(site, deadMan + 1);
    assert.ok(!after.includes('CMD_RIGHT'), `the late renewals moved it again: ${after}`);
    await page.close();
  });

  test('without users two pages are two controllers: the second is refused and told, and cannot stop the first', async () => {
    const first = await openPanel();
    const second = await openPanel();
    const from = site.camera.lineCount;
    await first.keyboard.down('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await second.locator('#camera-control', { hasText: 'Controlled by another panel' }).waitFor();
    await first.locator('#camera-control', { hasText: 'You control this camera' }).waitFor();
    // The second page tries anyway, through the API as its own.
    const answer = await second.evaluate(async () => {
      const session = await new Promise((resolve) => {
        const socket = new WebSocket(`ws://${location.host}/api/events`);
        socket.onmessage = (m) => { resolve(JSON.parse(m.data).session); };
      });
      const response = await fetch('/api/cameras/dock/move', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Ptz-Session': session },
        body: JSON.stringify({ direction: 'left' }),
      });
      return { status: response.status, body: await response.json() };
    });
    assert.equal(answer.status, 409);
    assert.match(answer.body.error, /^dock is controlled by another panel until /);
    assert.ok(await second.getByRole('button', { name: 'Left', exact: true }).isDisabled(), 'the pad is off');
    await second.locator('#pad-note', { hasText: 'another panel controls dock' }).waitFor();
    await second.keyboard.down('ArrowLeft');
    await second.waitForTimeout(500);
    await second.keyboard.up('ArrowLeft');
    await second.waitForTimeout(500);
    assert.deepEqual([...new Set(dockCommands(site, from))], ['CMD_RIGHT'], 'the first page\'s move alone, not stopped');
    await first.keyboard.up('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    // The first page gone, its hold goes with it.
    await first.close();
    await second.locator('#camera-control').waitFor({ state: 'hidden' });
    assert.ok(await second.getByRole('button', { name: 'Left', exact: true }).isEnabled());
    await second.close();
  });

  test('a gamepad steers with the stick, its speed as far as it is pushed; at rest nothing; a button stops', async () => {
    const moves = [];
    const page = await openPage(site.browser, site.gateway.base, {
      camera: 'dock',
      // Playwright plugs in no gamepad: one in the page, set by the test.
      prepare: async (p) => {
        await p.addInitScript(() => {
          const gamepad = { connected: true, index: 0, id: 'stub', axes: [0.05, -0.1], buttons: [{ pressed: false }, { pressed: false }] };
          window.stubPad = gamepad;
          navigator.getGamepads = () => [gamepad];
        });
        p.on('websocket', (ws) => ws.on('framesent', ({ payload }) => {
          const message = JSON.parse(payload);
          if (message.type === 'move') moves.push(message);
        }));
      },
    });
    const stick = (x, y) => page.evaluate(([ax, ay]) => { window.stubPad.axes = [ax, ay]; }, [x, y]);
    const button = (pressed) => page.evaluate((on) => { window.stubPad.buttons[0].pressed = on; }, pressed);
    await page.evaluate(() => window.dispatchEvent(new Event('gamepadconnected')));
    let from = site.camera.lineCount;
    await page.waitForTimeout(500);
    assert.deepEqual(moves, [], 'a resting stick sends nothing');
    assert.deepEqual(dockCommands(site, from), []);

    await stick(1, 0);
    const { frame } = await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await waitFor(() => moves.length > 0, 'the move reported');
    assert.equal(moves[0].pan_speed, 255);
    await stick(0.6, 0);
    await waitFor(() => moves.some((m) => Math.abs(m.pan_speed - 128) <= 1), () => `no half speed: ${JSON.stringify(moves)}`);
    await stick(0.1, 0);
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    assert.ok(frame.hex, 'a frame');

    from = site.camera.lineCount;
    await stick(-0.7, -0.9);
    await site.camera.waitForFrame((f) => f.command === 'CMD_UP_LEFT' && f.address === 2, { from });
    await button(true);
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    await button(false);
    const stoppedAt = site.camera.lineCount;
    await page.waitForTimeout(500);
    assert.deepEqual(dockCommands(site, stoppedAt), [], 'the stick still pushed moves nothing until it rests');
    await stick(0, 0);
    await page.close();
  });
});
