// The control panel in a real browser, against ptzd with a socat pair and
// ptzsim --json on the far end of one line and 39 simulated cameras on four
// others.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { launchBrowser, openPanel as openPage } from '../support/browser.mjs';
import { longName, panelForCases, panelSite, webRoot } from '../support/panel-site.mjs';
import { Gateway, SimulatedCamera, siteForCases, waitFor } from '../support/site.mjs';

function bytesOf(frame) {
  return frame.hex.replace(/[^0-9a-f]/gi, '').match(/../g).map((pair) => parseInt(pair, 16));
}

async function pressCentre(page, locator) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  return box;
}

describe('control panel', () => {
  const site = panelForCases('ptz-web-', { realLine: true });

  function openPanel(cameraName = 'dock', viewport = undefined, prepare = undefined) {
    return openPage(site.browser, site.gateway.base, { camera: cameraName, viewport, prepare });
  }

  // The page's own calls to the API, and the command messages it sends on
  // the event stream's socket with the replies it gets, from the first load.
  function recordTraffic(page) {
    const traffic = { http: [], sent: [], replies: [] };
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/api/')) traffic.http.push(`${request.method()} ${url.pathname}`);
    });
    page.on('websocket', (socket) => {
      socket.on('framesent', ({ payload }) => traffic.sent.push(JSON.parse(payload)));
      socket.on('framereceived', ({ payload }) => {
        const message = JSON.parse(payload);
        if (message.type === 'reply') traffic.replies.push(message);
      });
    });
    return traffic;
  }

  test('holding a pad button moves the camera until release, then stops it', async () => {
    const page = await openPanel();
    const from = site.camera.lineCount;
    await pressCentre(page, page.getByRole('button', { name: 'Right', exact: true }));
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await page.locator('#camera-state', { hasText: 'moving right' }).waitFor();
    await page.waitForTimeout(600);
    await page.mouse.up();
    const { index } = await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    const seen = site.camera.ptzsim.lines.slice(from, index + 1).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame').map((e) => e.command);
    assert.deepEqual([...new Set(seen)], ['CMD_RIGHT', 'CMD_STOP'], 'a move held, then one stop');
    await page.locator('#camera-state', { hasText: 'idle' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a held button renews its move on the socket, with no HTTP request', async (t) => {
    let traffic;
    const page = await openPanel('dock', undefined, (p) => { traffic = recordTraffic(p); });
    const httpBefore = traffic.http.length;
    const from = site.camera.lineCount;
    await pressCentre(page, page.getByRole('button', { name: 'Right', exact: true }));
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    // Three renewals' time.
    await page.waitForTimeout(1000);
    await page.mouse.up();
    const { index } = await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    // The browser reports its socket's messages a little after they went.
    await waitFor(() => traffic.sent.some((m) => m.type === 'stop') && traffic.replies.length >= traffic.sent.length,
      () => `a stop and a reply to every command: ${JSON.stringify(traffic)}`);

    // The only HTTP while held: the view's poll of the camera model's
    // position, which no event carries.
    const during = traffic.http.slice(httpBefore);
    assert.deepEqual(during.filter((call) => call !== 'GET /api/cameras/dock'), [], 'no move or stop over HTTP');
    const moves = traffic.sent.filter((m) => m.type === 'move');
    const stops = traffic.sent.filter((m) => m.type === 'stop');
    assert.ok(moves.length >= 3, `a move and its renewals: ${moves.length} messages`);
    // One press: its renewals name it.
    for (const move of moves) {
      assert.deepEqual({ ...move, id: 0 }, { type: 'move', camera: 'dock', direction: 'right', timeout_ms: 1000, hold: moves[0].hold, id: 0 });
    }
    assert.deepEqual(stops.map((m) => m.camera), ['dock'], 'one stop');
    assert.equal(traffic.sent.at(-1).type, 'stop', 'the stop last');
    assert.deepEqual(traffic.replies.map((r) => [r.id, r.status]), traffic.sent.map((m) => [m.id, 204]));
    const wire = site.camera.ptzsim.lines.slice(from, index + 1).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame' && e.address === 2).map((e) => e.command);
    assert.deepEqual(wire, ['CMD_RIGHT', 'CMD_STOP'], 'one move frame and one stop frame on the wire');
    t.diagnostic(`held 1 s: ${moves.length} move messages on the socket (${moves.length - 1} renewals), ` +
      `${stops.length} stop, ${during.length} HTTP requests (position polls), on the wire ${wire.join(', ')}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a socket lost mid-move: the stop goes over HTTP, and the move has ended', async () => {
    let cut;
    const page = await openPanel('dock', undefined, async (p) => {
      await p.routeWebSocket(/\/api\/events/, (socket) => {
        const server = socket.connectToServer();
        cut ??= () => { server.close(); socket.close(); };
      });
    });
    const http = [];
    page.on('request', (request) => http.push(`${request.method()} ${new URL(request.url()).pathname}`));
    const from = site.camera.lineCount;
    await pressCentre(page, page.getByRole('button', { name: 'Up', exact: true }));
    await site.camera.waitForFrame((f) => f.command === 'CMD_UP' && f.address === 2, { from });
    cut();
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from, timeoutMs: 5000 });
    await waitFor(() => http.includes('POST /api/cameras/dock/stop'), () => `no HTTP stop: ${http}`);
    assert.ok(!http.some((call) => call.endsWith('/move')), `no move over HTTP: ${http}`);
    await page.mouse.up();
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    await page.close();
  });

  test('the pointer leaving the button and the page losing focus both stop', async () => {
    const page = await openPanel();
    const up = page.getByRole('button', { name: 'Up', exact: true });
    for (const end of ['leave', 'hidden']) {
      const from = site.camera.lineCount;
      const box = await pressCentre(page, up);
      await site.camera.waitForFrame((f) => f.command === 'CMD_UP', { from });
      if (end === 'leave') {
        await page.mouse.move(box.x + box.width * 3, box.y + box.height * 3);
      } else {
        await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      }
      await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
      await page.mouse.up();
    }
    await page.close();
  });

  test('arrow keys move, two at once go diagonally, Space stops', async () => {
    const page = await openPanel();
    let from = site.camera.lineCount;
    await page.keyboard.down('ArrowUp');
    await page.keyboard.down('ArrowLeft');
    await site.camera.waitForFrame((f) => f.command === 'CMD_UP_LEFT', { from });
    await page.keyboard.up('ArrowLeft');
    await page.keyboard.up('ArrowUp');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });

    from = site.camera.lineCount;
    await page.keyboard.down('ArrowDown');
    await site.camera.waitForFrame((f) => f.command === 'CMD_DOWN', { from });
    await page.keyboard.press(' ');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
    await page.keyboard.up('ArrowDown');
    await page.close();
  });

  test('the speed sliders set the speed and show the frame byte', async () => {
    const page = await openPanel();
    await page.locator('#pan-speed').fill('100');
    await page.locator('#tilt-speed').fill('255');
    await page.locator('#pan-speed-value', { hasText: 'frame byte 63' }).waitFor();
    await page.locator('#tilt-speed-value', { hasText: 'frame byte 160' }).waitFor();
    const state = await site.gateway.request('GET', '/api/cameras/dock');
    assert.deepEqual([state.body.speed.pan, state.body.speed.tilt], [100, 255]);

    const from = site.camera.lineCount;
    await page.locator('#tilt-speed').blur();
    await page.keyboard.down('ArrowRight');
    const { frame } = await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT', { from });
    await page.keyboard.up('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
    assert.deepEqual(bytesOf(frame).slice(5, 7), [63, 160]);
    await page.close();
  });

  test('presets: store with a confirmation, call, rename', async () => {
    const page = await openPanel();
    let from = site.camera.lineCount;
    await page.getByLabel('Preset number').fill('7');
    await page.getByLabel('Preset name').fill('gate post');
    await page.getByRole('button', { name: 'Store here' }).click();
    // Cancelling the confirmation sends nothing.
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Store here' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Store' }).click();
    const { frame: stored } = await site.camera.waitForFrame((f) => f.command === 'CMD_SET_PRESET', { from });
    assert.equal(bytesOf(stored)[5], 7);
    assert.equal(site.camera.frames().filter((f) => f.command === 'CMD_SET_PRESET' && bytesOf(f)[5] === 7).length, 1,
      'the cancelled store sent nothing');
    const card = page.locator('.preset[data-preset="7"]');
    await card.locator('.preset-name', { hasText: 'gate post' }).waitFor();

    from = site.camera.lineCount;
    await card.getByRole('button', { name: /^Go to preset 7/ }).click();
    const { frame: called } = await site.camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET', { from });
    assert.equal(bytesOf(called)[5], 7);

    await card.getByRole('button', { name: /^Rename preset 7/ }).click();
    await page.locator('#rename-input').fill('north gate');
    await page.locator('#rename-dialog').getByRole('button', { name: 'Rename' }).click();
    await card.locator('.preset-name', { hasText: 'north gate' }).waitFor();
    const state = await site.gateway.request('GET', '/api/cameras/dock');
    assert.equal(state.body.presets['7'], 'north gate');
    await page.close();
  });

  test('a two-step tour runs with its running step highlighted, and stops', async () => {
    const page = await openPanel();
    const from = site.camera.lineCount;
    const rows = page.locator('#tour-steps tbody tr');
    assert.equal(await rows.count(), 2);
    await page.getByLabel('Step 1 Preset').fill('1');
    await page.getByLabel('Step 1 Dwell seconds').fill('1');
    await page.getByLabel('Step 2 Preset').fill('2');
    await page.getByLabel('Step 2 Dwell seconds').fill('1');
    await page.getByRole('button', { name: 'Start tour' }).click();
    const first = await site.camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET', { from });
    assert.equal(bytesOf(first.frame)[5], 1);
    await page.locator('#tour-steps tr[data-step="0"][aria-current="step"]').waitFor();
    const second = await site.camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET', { from: first.index + 1 });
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
    const from = site.camera.lineCount;
    const aux = page.getByRole('button', { name: 'Aux 14' });
    await aux.click();
    await site.camera.waitForFrame((f) => f.command === 'CMD_AUX14_ON', { from });
    await page.locator('[data-aux="14"][aria-pressed="true"]').waitFor();
    await aux.click();
    await site.camera.waitForFrame((f) => f.command === 'CMD_AUX14_OFF', { from });
    await page.close();
  });

  test('the frame log shows frames in words and hex, and holds them while paused', async () => {
    const page = await openPanel();
    await site.gateway.request('POST', '/api/cameras/dock/presets/2/goto');
    const entry = page.locator('#frame-log li', { hasText: 'A0 02' }).first();
    await entry.waitFor();
    await page.getByRole('button', { name: 'Pause' }).click();
    const shown = await page.locator('#frame-log li').count();
    await site.gateway.request('POST', '/api/cameras/dock/presets/1/goto');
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
    const state = await site.gateway.request('GET', '/api/cameras/gate');
    assert.ok(state.body.position.pan > 0, 'the model turned right');
    await page.close();
  });

  test('a page closed mid-move, or cut off from the network, leaves no camera running', async () => {
    for (const end of ['close', 'offline']) {
      const page = await openPanel();
      const context = page.context();
      const from = site.camera.lineCount;
      await pressCentre(page, page.getByRole('button', { name: 'Left', exact: true }));
      await site.camera.waitForFrame((f) => f.command === 'CMD_LEFT', { from });
      const cutAt = Date.now();
      if (end === 'close') await page.close({ runBeforeUnload: false });
      else await context.setOffline(true);
      await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from, timeoutMs: 5000 });
      // The dead-man timeout is 1 s; allow for a loaded machine.
      assert.ok(Date.now() - cutAt < 4000, `${end}: stopped after ${Date.now() - cutAt} ms`);
      await context.close();
    }
  });

  test('a camera switch while a key is held stops the old camera and moves nothing new', async () => {
    const page = await openPanel();
    const gateBefore = (await site.gateway.request('GET', '/api/cameras/gate')).body.position;
    const from = site.camera.lineCount;
    await page.keyboard.down('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await page.locator('.camera-button[data-camera="gate"]').click();
    await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    // Two renewals' time: a move sent to gate would show by now.
    await page.waitForTimeout(700);
    const gate = (await site.gateway.request('GET', '/api/cameras/gate')).body;
    await page.keyboard.up('ArrowRight');
    assert.equal(gate.activity, 'idle');
    assert.deepEqual(gate.position, gateBefore);
    await page.close();
  });

  test('Enter in the rename dialog renames', async () => {
    const page = await openPanel();
    const card = page.locator('.preset[data-preset="2"]');
    await card.getByRole('button', { name: /^Rename preset 2/ }).click();
    await page.locator('#rename-input').fill('loading ramp');
    await page.locator('#rename-input').press('Enter');
    await card.locator('.preset-name', { hasText: 'loading ramp' }).waitFor();
    assert.equal((await site.gateway.request('GET', '/api/cameras/dock')).body.presets['2'], 'loading ramp');
    await page.close();
  });

  test('a long camera name is cut before its end in the list, whole on hover and to screen readers', async () => {
    for (const width of [360, 1440]) {
      const page = await openPanel('dock', { width, height: 800 });
      const row = page.locator(`.camera-button[data-camera="${longName}"]`);
      await row.scrollIntoViewIfNeeded();
      assert.equal(await row.getAttribute('title'), longName);
      assert.match(await row.evaluate((node) => node.textContent), new RegExp(longName));
      const fit = await row.evaluate((node) => {
        const start = node.querySelector('.name-start');
        const end = node.querySelector('.name-end');
        const title = node.querySelector('.camera-title').getBoundingClientRect();
        const badge = node.querySelector('.badge').getBoundingClientRect();
        const list = node.closest('.cameras').getBoundingClientRect();
        return {
          cut: start.scrollWidth > start.clientWidth, end: end.textContent, endWhole: end.scrollWidth <= end.clientWidth,
          endRight: end.getBoundingClientRect().right, badgeRight: badge.right, listRight: list.right, titleRight: title.right, badgeLeft: badge.left,
        };
      });
      assert.ok(fit.cut, `${width}: the name is cut`);
      assert.ok(fit.endWhole && longName.endsWith(fit.end) && fit.end.length >= 4 && fit.endRight <= fit.titleRight,
        `${width}: the end shows whole: ${JSON.stringify(fit)}`);
      assert.ok(fit.badgeRight <= fit.listRight && fit.titleRight <= fit.badgeLeft, `${width}: the badge shows whole: ${JSON.stringify(fit)}`);
      const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(pageWidth <= width, `${width}: the page is ${pageWidth} px wide`);
      await page.close();
    }
  });

  test('the error toast leaves the controls under it clickable', async () => {
    const page = await openPanel('dock', { width: 1440, height: 900 });
    await page.getByLabel('Step 1 Dwell seconds').fill('0');
    await page.getByRole('button', { name: 'Start tour' }).click();
    const toast = page.locator('#error');
    await toast.filter({ hasText: /./ }).waitFor();
    const box = await toast.boundingBox();
    assert.ok(box.width <= 1440 / 2, `the toast is ${box.width} px wide`);
    const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('#error') === null,
      { x: box.x + box.width / 2, y: box.y + box.height / 2 });
    assert.ok(hit, 'a click on the toast reaches what is under it');
    await page.close();
  });

  test('a focused speed slider follows another panel, and the next move uses that speed', async () => {
    const page = await openPanel();
    await page.locator('#pan-speed').focus();
    await site.gateway.request('PUT', '/api/cameras/dock/speed', { pan: 200, tilt: 40 });
    await waitFor(async () => (await page.locator('#pan-speed').inputValue()) === '200',
      'the focused slider kept its old value');
    const { body } = await site.gateway.request('GET', '/api/cameras/dock');
    const from = site.camera.lineCount;
    await pressCentre(page, page.getByRole('button', { name: 'Right', exact: true }));
    const { frame } = await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT', { from });
    await page.mouse.up();
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
    assert.equal(bytesOf(frame)[5], body.speed.pan_byte);
    await site.gateway.request('PUT', '/api/cameras/dock/speed', { pan: 78, tilt: 78 });
    await page.close();
  });


  test('lifting one of two fingers, or one of a key and a finger, gives the move to the other', async () => {
    const page = await openPanel();
    const up = page.getByRole('button', { name: 'Up', exact: true });
    const right = page.getByRole('button', { name: 'Right', exact: true });
    const finger = (id) => ({ pointerId: id, button: 0, isPrimary: id === 1, pointerType: 'touch', bubbles: true });
    let from = site.camera.lineCount;
    await up.dispatchEvent('pointerdown', finger(1));
    await site.camera.waitForFrame((f) => f.command === 'CMD_UP', { from });
    await right.dispatchEvent('pointerdown', finger(2));
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT', { from });
    await page.locator('#pad .held[data-direction="right"]').waitFor();
    let lifted = site.camera.lineCount;
    await right.dispatchEvent('pointerup', finger(2));
    const back = await site.camera.waitForFrame((f) => f.command === 'CMD_UP' || f.command === 'CMD_STOP',
      { from: lifted });
    assert.equal(back.frame.command, 'CMD_UP', 'the first finger still holds');
    await up.dispatchEvent('pointerup', finger(1));
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from: back.index });

    from = site.camera.lineCount;
    await pressCentre(page, page.getByRole('button', { name: 'Left', exact: true }));
    await site.camera.waitForFrame((f) => f.command === 'CMD_LEFT', { from });
    await page.keyboard.down('ArrowDown');
    await site.camera.waitForFrame((f) => f.command === 'CMD_DOWN', { from });
    lifted = site.camera.lineCount;
    await page.keyboard.up('ArrowDown');
    const held = await site.camera.waitForFrame((f) => f.command === 'CMD_LEFT' || f.command === 'CMD_STOP',
      { from: lifted });
    assert.equal(held.frame.command, 'CMD_LEFT', 'the mouse still holds');
    await page.mouse.up();
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from: held.index });
    await page.close();
  });

  test('the held pad button looks pressed until release', async () => {
    const page = await openPanel();
    const down = page.getByRole('button', { name: 'Down', exact: true });
    const idle = await down.evaluate((node) => getComputedStyle(node).backgroundColor);
    await page.keyboard.down('ArrowDown');
    await page.locator('#pad .held[data-direction="down"]').waitFor();
    assert.notEqual(await down.evaluate((node) => getComputedStyle(node).backgroundColor), idle);
    await page.keyboard.up('ArrowDown');
    await page.locator('#pad .held').waitFor({ state: 'detached' });
    await page.close();
  });

  // Where a button of these signs sits in the pad's 3 by 3 grid.
  const padCell = (d) => `${2 - d.tilt} / ${2 + d.pan}`;

  async function padButtons(page) {
    return page.locator('#pad [data-direction]').evaluateAll((nodes) => nodes.map((node) => ({
      name: node.dataset.direction, cell: `${node.style.gridRowStart} / ${node.style.gridColumnStart}`, label: node.getAttribute('aria-label'),
    })));
  }

  test('the pad has a button for each of the API\'s direction words, placed by its signs', async () => {
    const { status, body: listed } = await site.gateway.request('GET', '/api/directions');
    assert.equal(status, 200);
    // The zoom words have buttons of their own beside the pad.
    const words = listed.filter((d) => d.zoom === 0);
    assert.equal(words.length, 8);
    const page = await openPanel();
    const buttons = await padButtons(page);
    const byName = (list) => [...list].sort((a, b) => a.name.localeCompare(b.name));
    assert.deepEqual(byName(buttons).map(({ name, cell }) => ({ name, cell })),
      byName(words).map((d) => ({ name: d.name, cell: padCell(d) })));
    assert.equal(buttons.find((b) => b.name === 'up-left').label, 'Up and left');
    // Tab order reads the grid row by row.
    assert.deepEqual(buttons.map((b) => b.cell),
      ['1 / 1', '1 / 2', '1 / 3', '2 / 1', '2 / 3', '3 / 1', '3 / 2', '3 / 3']);
    await page.close();

    // The page has no list of its own: fewer words, fewer buttons.
    const four = words.filter((d) => d.pan === 0 || d.tilt === 0);
    const narrowed = await openPanel('dock', undefined, (p) => p.route('**/api/directions',
      (route) => route.fulfill({ json: four })));
    assert.deepEqual(byName(await padButtons(narrowed)).map((b) => b.name), byName(four).map((d) => d.name));
    await narrowed.close();
  });

  test('the camera list filters as you type and folds by line, from the keyboard', async () => {
    const page = await openPanel();
    const visible = () => page.locator('.camera-button:visible');
    assert.equal(await visible().count(), 40);
    await page.locator('#camera-filter').focus();
    await page.keyboard.type('yard');
    await waitFor(async () => await visible().count() === 10, 'the filter by line');
    await page.locator('#camera-filter').fill('');
    await page.keyboard.type('warehouse');
    await waitFor(async () => await visible().count() === 1, 'the filter by name');
    await page.keyboard.press('Enter');
    await page.locator('#camera-name', { hasText: longName }).waitFor();
    await page.locator('#camera-filter').fill('');

    const north = page.locator('.line[data-line="north"] summary');
    await north.focus();
    await page.keyboard.press('Enter');
    await waitFor(async () => await visible().count() === 30, 'Enter folds the line');
    await page.keyboard.press('Enter');
    await waitFor(async () => await visible().count() === 40, 'Enter opens it again');
    await page.close();
  });

  test('the camera list is patched from events, not rebuilt', async () => {
    const page = await openPanel();
    const row = await page.locator('.camera-button[data-camera="south-03"]').elementHandle();
    await site.gateway.request('POST', '/api/cameras/south-03/move', { direction: 'left', timeout_ms: 5000 });
    await page.locator('.camera-button[data-camera="south-03"]', { hasText: 'moving' }).waitFor();
    await site.gateway.request('POST', '/api/cameras/south-03/stop');
    await page.locator('.camera-button[data-camera="south-03"]', { hasText: 'idle' }).waitFor();
    assert.ok(await row.evaluate((node) => node.isConnected), 'the same row, patched');
    await page.close();
  });

  test('a request that cannot reach ptzd says so, not "Failed to fetch"', async () => {
    const page = await openPanel();
    await page.route('**/presets/1/goto', (route) => route.abort('connectionrefused'));
    await page.locator('.preset[data-preset="1"]').getByRole('button', { name: /^Go to/ }).click();
    await page.locator('#error', { hasText: 'The gateway does not answer' }).waitFor();
    await page.close();
  });

  test('the frame log can show the selected camera only', async () => {
    const page = await openPanel();
    await page.getByLabel('Selected camera only').check();
    await site.gateway.request('POST', '/api/cameras/gate/presets/1/goto');
    await site.gateway.request('POST', '/api/cameras/dock/presets/1/goto');
    await page.locator('#frame-log li[data-camera="dock"]').first().waitFor();
    await page.locator('#frame-log li[data-camera="gate"]').first().waitFor({ state: 'attached' });
    assert.equal(await page.locator('#frame-log li[data-camera="gate"]:visible').count(), 0);
    await page.getByLabel('Selected camera only').uncheck();
    await page.locator('#frame-log li[data-camera="gate"]:visible').first().waitFor();
    await page.close();
  });

  // Last: it takes the line away.
  test('a line that goes away shows as down with its controls off, and as up when it is back', async () => {
    const page = await openPanel();
    const badge = page.locator('.line[data-line="bench"] [data-line-state]');
    const right = page.getByRole('button', { name: 'Right', exact: true });
    await badge.filter({ hasText: 'up' }).waitFor();
    await site.camera.stop();
    await badge.filter({ hasText: /down|reconnecting/ }).waitFor();
    await page.locator('#banner', { hasText: /Line bench is (down|reconnecting)/ }).waitFor();
    assert.ok(await right.isDisabled());
    assert.ok(await page.getByRole('button', { name: 'Start tour' }).isDisabled());
    site.camera = await SimulatedCamera.start(site.dir, 'bench');
    await badge.filter({ hasText: 'up' }).waitFor({ timeout: 15000 });
    await page.locator('#banner').waitFor({ state: 'hidden' });
    assert.ok(await right.isEnabled());
    await page.close();
  });
});

describe('control panel while ptzd is away', () => {
  let config;
  const site = siteForCases('ptz-web-away-', async () => {
    // A fixed port, so the restarted ptzd is where the page left it.
    const port = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, '127.0.0.1', () => {
        const { port: free } = probe.address();
        probe.close(() => resolve(free));
      });
    });
    config = panelSite({ webRoot, listen: `127.0.0.1:${port}`, cameras: 2 });
    site.gateway = await Gateway.start(site.dir, config);
    site.browser = await launchBrowser();
  });

  test('says so, turns its controls off and comes back by itself', async () => {
    const page = await openPage(site.browser, site.gateway.base, { camera: 'gate' });
    const right = page.getByRole('button', { name: 'Right', exact: true });
    // A key held as ptzd goes: its renewals fail, and the banner alone says so.
    await page.keyboard.down('ArrowRight');
    await site.gateway.stop();
    await page.locator('#banner', { hasText: 'does not answer' }).waitFor();
    await page.waitForTimeout(1000);
    assert.equal(await page.locator('#error').textContent(), '', 'not said twice');
    await page.keyboard.up('ArrowRight');
    assert.ok(await right.isDisabled());
    assert.equal(await page.locator('.line[data-line="north"] [data-line-state]').textContent(), 'unknown');
    assert.equal(await page.locator('#camera-state').textContent(), 'unknown');
    assert.doesNotMatch(await page.locator('body').innerText(), /Failed to fetch/);
    site.gateway = await Gateway.start(site.dir, config);
    await page.locator('#link-state', { hasText: 'connected' }).waitFor({ timeout: 15000 });
    await page.locator('#banner').waitFor({ state: 'hidden' });
    await page.locator('.line[data-line="north"] [data-line-state]', { hasText: 'up' }).waitFor();
    assert.ok(await right.isEnabled());
    assert.deepEqual(page.errors, []);
  });
});
