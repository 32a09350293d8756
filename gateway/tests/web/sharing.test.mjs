// The panel on a shared gateway: signing in with a name and a password (or
// the single access token of a gateway without users), and one camera
// driven from two pages of operators of one priority and taken over by an
// admin of a higher one, on a real line with ptzsim on its far end.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { AxeBuilder } from '@axe-core/playwright';

import { openPanel, signIn } from '../support/browser.mjs';
import { panelForCases } from '../support/panel-site.mjs';
import { waitFor } from '../support/site.mjs';

const users = {
  ops: { password: 'operator-one-pass', role: 'operator', priority: 1 },
  oli: { password: 'operator-two-pass', role: 'operator', priority: 1 },
  ada: { password: 'admin-pass-word', role: 'admin', priority: 5 },
  vic: { password: 'viewer-pass-word', role: 'viewer', priority: 0 },
};
const as = (name) => ({ name, password: users[name].password });

function writeUsers(file) {
  const text = Object.entries(users).map(([name, { password, role, priority }]) =>
    `[[user]]\nname = "${name}"\npassword = "${password}"\nrole = "${role}"\npriority = ${priority}\n`).join('\n');
  fs.writeFileSync(file, text, { mode: 0o600 });
}

async function axeFinds(page) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  return violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

const isMove = (message) => /"type"\s*:\s*"move"/.test(String(message));

// Every move the page sends, over HTTP or (unless the test routes the
// stream itself) over its event stream.
function recordMoves(page, { socket = true } = {}) {
  const moves = [];
  page.on('request', (request) => {
    if (/\/move$/.test(request.url())) moves.push(request.postData());
  });
  if (socket) {
    page.on('websocket', (ws) => ws.on('framesent', ({ payload }) => {
      if (isMove(payload)) moves.push(String(payload));
    }));
  }
  return moves;
}

function stopsSent(page) {
  const stops = [];
  page.on('request', (request) => { if (/\/stop$/.test(request.url())) stops.push(request.url()); });
  page.on('websocket', (socket) => socket.on('framesent', ({ payload }) => {
    if (/"type"\s*:\s*"stop"/.test(String(payload))) stops.push(String(payload));
  }));
  return stops;
}

describe('control panel on a gateway with users', () => {
  const site = panelForCases('ptz-web-users-', (dir) => {
    const usersFile = path.join(dir, 'users.toml');
    writeUsers(usersFile);
    return { realLine: true, cameras: 3, server: `users = "${usersFile}"\ncontrol_hold_s = 2` };
  });

  // Between cases: every hold on dock has ended.
  async function released() {
    const basic = `Basic ${Buffer.from(`ada:${users.ada.password}`).toString('base64')}`;
    await waitFor(async () => (await site.gateway.request('GET', '/api/cameras/dock', undefined,
      { Authorization: basic })).body.control === null, 'dock still held', 8000);
  }

  test('signs in with a name and a password, says who, keeps only a token, signs out', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { user: as('ops') });
    await page.locator('#who', { hasText: 'Signed in as ops (operator)' }).waitFor();
    const cookies = await page.context().cookies();
    assert.equal(cookies.length, 1);
    assert.match(cookies[0].value, /^[0-9a-f]{64}$/, 'a token from the gateway, not the password');
    assert.equal(cookies[0].expires, -1, 'for the browser session only');
    assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
    const token = cookies[0].value;
    const bearer = { Authorization: `Bearer ${token}` };
    assert.equal((await site.gateway.request('GET', '/api/session', undefined, bearer)).body.user, 'ops');

    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.locator('#signin-dialog').waitFor();
    assert.equal((await site.gateway.request('GET', '/api/session', undefined, bearer)).status, 401,
      'the gateway forgot the token');
    assert.deepEqual(await page.context().cookies(), []);
    await page.keyboard.press('Escape');
    await page.locator('#banner', { hasText: 'Not signed in' }).waitFor();
    assert.ok(await page.locator('#who').isHidden());
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a token signed out elsewhere closes the stream and the page asks to sign in again', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { user: as('ops') });
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    const [cookie] = await page.context().cookies();
    const bearer = { Authorization: `Bearer ${cookie.value}` };
    assert.equal((await site.gateway.request('DELETE', '/api/session', undefined, bearer)).status, 204);
    await page.locator('#signin-dialog').waitFor();
    await signIn(page, as('ops'));
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    await page.locator('#who', { hasText: 'Signed in as ops (operator)' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a wrong password says so and asks again; Escape leaves a way back', async () => {
    const context = await site.browser.newContext({ colorScheme: 'dark' });
    const page = await context.newPage();
    await page.goto(`${site.gateway.base}/#dock`);
    await signIn(page, { name: 'ops', password: 'not-the-password' });
    const dialog = page.locator('#signin-dialog');
    await dialog.locator('#signin-error', { hasText: 'Wrong name or password' }).waitFor();
    assert.ok(await dialog.isVisible(), 'still asking');
    assert.equal(await page.locator('#signin-password').inputValue(), '');
    assert.deepEqual(await context.cookies(), []);
    assert.deepEqual(await axeFinds(page), [], 'the sign-in dialog, dark');
    await page.keyboard.press('Escape');
    await page.locator('#link-state', { hasText: 'signed out' }).waitFor();
    assert.equal(await page.locator('#error').textContent(), '', 'no error for a choice');
    await page.locator('#banner').getByRole('button', { name: 'Sign in', exact: true }).click();
    await signIn(page, as('oli'));
    await page.locator('#camera-name', { hasText: 'dock' }).waitFor();
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    await page.locator('#who', { hasText: 'oli (operator)' }).waitFor();
    await context.close();
  });

  test('a viewer\'s page drives nothing, and an operator\'s stores no preset', async () => {
    const viewer = await openPanel(site.browser, site.gateway.base, { user: as('vic'), viewport: { width: 360, height: 780 } });
    await viewer.locator('#who', { hasText: 'vic (viewer)' }).waitFor();
    const width = await viewer.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `who is signed in fits a phone: the page is ${width} px wide`);
    for (const name of ['Up', 'Stop', 'Stop all', 'Aux 13', 'Start tour', 'Store here']) {
      assert.ok(await viewer.getByRole('button', { name, exact: true }).isDisabled(), `viewer: ${name}`);
    }
    // The greyed pad says why.
    await viewer.locator('#pad-note', { hasText: 'signed in as a viewer' }).waitFor();
    await viewer.close();
    const operator = await openPanel(site.browser, site.gateway.base, { user: as('ops') });
    await operator.locator('#who', { hasText: 'ops (operator)' }).waitFor();
    assert.ok(await operator.getByRole('button', { name: 'Store here' }).isDisabled());
    assert.ok(await operator.getByRole('button', { name: 'Up', exact: true }).isEnabled());
    assert.ok(await operator.locator('#pad-note').isHidden());
    await operator.close();
  });

  test('two operators of one priority: the second page is off while the first drives', async () => {
    await released();
    const first = await openPanel(site.browser, site.gateway.base, { user: as('ops') });
    const second = await openPanel(site.browser, site.gateway.base, { user: as('oli'), colorScheme: 'dark' });
    await second.locator('#who', { hasText: 'oli' }).waitFor();
    const secondMoves = recordMoves(second);
    const secondStops = stopsSent(second);
    const from = site.camera.lineCount;

    await first.keyboard.down('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await first.locator('#camera-control', { hasText: 'You control this camera' }).waitFor();
    assert.deepEqual(await axeFinds(first), [], 'holding, light');
    await second.locator('#camera-control', { hasText: 'Controlled by ops' }).waitFor();
    await second.locator('.camera-button[data-camera="dock"] .holder', { hasText: 'ops' }).waitFor();
    assert.ok(await second.locator('#pad').evaluate((pad) => pad.classList.contains('refused')));
    assert.ok(await second.getByRole('button', { name: 'Left', exact: true }).isDisabled());
    assert.ok(await second.getByRole('button', { name: 'Zoom in', exact: true }).isDisabled(), 'the zoom greyed too');
    assert.ok(await second.locator('#lens').evaluate((lens) => lens.classList.contains('refused')));
    assert.ok(await second.getByRole('button', { name: 'Go to preset 1 door' }).isDisabled());
    assert.ok(await second.getByRole('button', { name: 'Stop', exact: true }).isEnabled(), 'a stop is never refused');
    assert.deepEqual(await axeFinds(second), [], 'refused, dark');

    // The second operator holds the other way for three renewals' time.
    await second.keyboard.down('ArrowLeft');
    await second.keyboard.down('+');
    await second.waitForTimeout(1000);
    await second.keyboard.up('+');
    await second.keyboard.up('ArrowLeft');
    await first.keyboard.up('ArrowRight');
    const { index } = await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    const seen = site.camera.ptzsim.lines.slice(from, index + 1).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame' && e.address === 2).map((e) => e.command);
    assert.deepEqual([...new Set(seen)], ['CMD_RIGHT', 'CMD_STOP'], 'no reversal on the wire');
    assert.deepEqual(secondMoves, [], 'the second page sent no move');
    assert.deepEqual(secondStops, [], 'nor a stop that would end the first one\'s move');

    // The hold runs out: the gateway says so and the second pad is back.
    await second.locator('#camera-control').waitFor({ state: 'hidden', timeout: 8000 });
    assert.ok(await second.getByRole('button', { name: 'Left', exact: true }).isEnabled());
    assert.deepEqual([...first.errors, ...second.errors], []);
    await first.close();
    await second.close();
  });

  test('a move refused with 409 names the holder and is not renewed', async () => {
    await released();
    const first = await openPanel(site.browser, site.gateway.base, { user: as('ops') });
    // The second page hears nothing of dock in time (no control event, and
    // no camera event that would have it poll dock): its move goes out.
    let recording = false;
    const moves = [];
    const second = await openPanel(site.browser, site.gateway.base, {
      user: as('oli'),
      prepare: (page) => page.routeWebSocket(/\/api\/events/, (socket) => {
        const server = socket.connectToServer();
        server.onMessage((message) => {
          const event = JSON.parse(message);
          if (event.type !== 'control' && event.camera?.name !== 'dock') socket.send(message);
        });
        socket.onMessage((message) => {
          if (recording && isMove(message)) moves.push(message);
          server.send(message);
        });
      }),
    });
    await second.locator('#who', { hasText: 'oli' }).waitFor();
    const from = site.camera.lineCount;
    await first.keyboard.down('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await first.locator('#camera-control', { hasText: 'You control this camera' }).waitFor();
    const httpMoves = recordMoves(second, { socket: false });
    recording = true;
    const stops = stopsSent(second);
    await second.keyboard.down('ArrowLeft');
    await second.locator('#error', { hasText: /Controlled by ops until \d/ }).waitFor();
    // The refusal greys the pad, from the camera's own control field.
    await second.locator('#camera-control', { hasText: 'Controlled by ops' }).waitFor();
    await second.waitForTimeout(1000);
    await second.keyboard.up('ArrowLeft');
    const sentMoves = [...httpMoves, ...moves];
    assert.equal(sentMoves.length, 1, `one move, no renewal: ${sentMoves}`);
    assert.deepEqual(stops, [], 'no stop either');
    const sent = site.camera.ptzsim.lines.slice(from).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame' && e.address === 2).map((e) => e.command);
    assert.ok(!sent.includes('CMD_LEFT'), `no left on the wire: ${sent}`);
    await first.keyboard.up('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    await first.close();
    await second.close();
  });

  test('an admin of a higher priority takes over, and the first page shows it and lets go', async () => {
    await released();
    const first = await openPanel(site.browser, site.gateway.base, { user: as('ops') });
    const admin = await openPanel(site.browser, site.gateway.base, { user: as('ada') });
    await admin.locator('#who', { hasText: 'ada (admin)' }).waitFor();
    const firstStops = stopsSent(first);
    const from = site.camera.lineCount;
    await first.keyboard.down('ArrowRight');
    await site.camera.waitForFrame((f) => f.command === 'CMD_RIGHT' && f.address === 2, { from });
    await admin.locator('#camera-control', { hasText: 'Controlled by ops, of a lower priority' }).waitFor();
    const left = admin.getByRole('button', { name: 'Left', exact: true });
    assert.ok(await left.isEnabled(), 'the admin may take over');

    await admin.keyboard.down('ArrowLeft');
    const taken = await site.camera.waitForFrame((f) => f.command === 'CMD_LEFT' && f.address === 2, { from });
    await first.locator('#camera-control', { hasText: 'Controlled by ada' }).waitFor();
    await first.locator('.camera-button[data-camera="dock"] .holder', { hasText: 'ada' }).waitFor();
    assert.ok(await first.getByRole('button', { name: 'Right', exact: true }).isDisabled());
    await admin.locator('#camera-control', { hasText: 'You control this camera' }).waitFor();
    const firstMoves = recordMoves(first);
    await first.waitForTimeout(700);
    await first.keyboard.up('ArrowRight');
    await first.waitForTimeout(300);
    assert.deepEqual(firstMoves, [], 'the first page renews nothing');
    assert.deepEqual(firstStops, [], 'and sends no stop that would end the admin\'s move');
    const after = site.camera.ptzsim.lines.slice(taken.index + 1).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame' && e.address === 2).map((e) => e.command);
    assert.deepEqual([...new Set(after)].filter((c) => c !== 'CMD_LEFT'), [], 'the admin\'s move runs on');
    await admin.keyboard.up('ArrowLeft');
    await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from: taken.index });
    await first.close();
    await admin.close();
  });
});

describe('control panel with a single access token', () => {
  const site = panelForCases('ptz-web-token-', (dir) => {
    const tokenFile = path.join(dir, 'token');
    fs.writeFileSync(tokenFile, 'correct-horse-battery\n', { mode: 0o600 });
    return { server: `token_file = "${tokenFile}"`, cameras: 1 };
  });

  async function pasteToken(page, token) {
    const dialog = page.locator('#signin-dialog');
    await dialog.locator('#signin-token').fill(token);
    await dialog.getByRole('button', { name: 'Sign in', exact: true }).click();
  }

  test('a name finds no users and turns to the token; a wrong token says so', async () => {
    const context = await site.browser.newContext();
    const page = await context.newPage();
    await page.goto(`${site.gateway.base}/`);
    await signIn(page, { name: 'ops', password: 'anything-at-all' });
    await page.locator('#signin-error', { hasText: 'no user accounts' }).waitFor();
    await page.locator('#signin-token').waitFor();
    await pasteToken(page, 'wrong-horse-battery');
    await page.locator('#signin-error', { hasText: 'refused that token' }).waitFor();
    await pasteToken(page, 'correct-horse-battery');
    await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    await page.locator('#who', { hasText: 'token (admin)' }).waitFor();
    await context.close();
  });

  test('the token is asked once and kept for the browser session, in every tab', async () => {
    const context = await site.browser.newContext();
    const page = await context.newPage();
    await page.goto(`${site.gateway.base}/`);
    await page.locator('#signin-dialog').waitFor();
    assert.ok(await page.locator('#camera').isHidden(), 'no camera panel before a camera is loaded');
    await page.getByRole('button', { name: 'Paste an access token instead' }).click();
    await pasteToken(page, 'correct-horse-battery');
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    await page.reload();
    await page.locator('#camera-name', { hasText: 'gate' }).waitFor();
    assert.equal(await page.locator('#signin-dialog').isVisible(), false, 'asked only once');
    const second = await context.newPage();
    await second.goto(`${site.gateway.base}/`);
    await second.locator('#link-state', { hasText: 'connected' }).waitFor();
    assert.equal(await second.locator('#signin-dialog').isVisible(), false, 'a second tab is not asked');
    const cookies = await context.cookies();
    assert.ok(cookies.length > 0 && cookies.every((cookie) => cookie.expires === -1), 'a session cookie only');
    // Signing out drops the token here; the gateway's own token stays good.
    await second.getByRole('button', { name: 'Sign out' }).click();
    await second.locator('#signin-dialog').waitFor();
    assert.deepEqual(await context.cookies(), []);
    await context.close();
  });
});
