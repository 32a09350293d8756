// The zoom and function buttons beside the pad, and the + and - keys, in a
// real browser against ptzd with ptzsim --json on a socat pair.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { launchBrowser, openPanel } from '../support/browser.mjs';
import { webRoot } from '../support/panel-site.mjs';
import { Gateway, SimulatedCamera, siteForCases } from '../support/site.mjs';

describe('zoom and functions on the panel', () => {
  const site = siteForCases('ptz-web-zoom-', async (site) => {
    site.camera = await SimulatedCamera.start(site.dir, 'bench');
    site.gateway = await Gateway.start(site.dir, `
[server]
listen = "127.0.0.1:0"
web_root = "${webRoot}"
[[line]]
name = "bench"
serial = "${site.camera.device}"
functions = { "focus-near" = 13, "iris-open" = 10 }
[[line.camera]]
name = "dock"
address = 2
[[line.camera]]
name = "pier"
address = 3
functions = {}
`);
    site.browser = await launchBrowser();
  });

  // The frames from index `from` on, up to the first stop, without repeats.
  async function heldThenStopped(from) {
    const { index } = await site.camera.waitForFrame((f) => f.command === 'CMD_STOP', { from });
    const seen = site.camera.ptzsim.lines.slice(from, index + 1).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame').map((e) => e.command);
    return [...new Set(seen)];
  }

  test('zoom buttons and the camera\'s function buttons hold their codes until release', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { camera: 'dock' });
    const buttons = await page.locator('#lens button').evaluateAll((all) => all.map((b) => b.textContent));
    assert.deepEqual(buttons, ['Zoom +', 'Zoom \u2212', 'iris-open', 'focus-near'], 'zoom, then functions by code');
    for (const [name, command] of [['Zoom in', 'CMD_C2_BIT5'], ['Zoom out', 'CMD_C2_BIT6'],
      ['focus near', 'CMD_C1_BIT1']]) {
      const from = site.camera.lineCount;
      const button = page.getByRole('button', { name, exact: true });
      const box = await button.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await site.camera.waitForFrame((f) => f.command === command, { from });
      assert.ok(await button.evaluate((b) => b.classList.contains('held')), `${name} looks held`);
      await page.waitForTimeout(500);
      await page.mouse.up();
      assert.deepEqual(await heldThenStopped(from), [command, 'CMD_STOP'], `${name}: held, then one stop`);
    }
    await page.locator('#view-text', { hasText: 'degrees wide' }).waitFor({ state: 'attached' });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('+ and - zoom while held, whichever way Shift is let go', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { camera: 'dock' });
    let from = site.camera.lineCount;
    await page.keyboard.down('+');
    await site.camera.waitForFrame((f) => f.command === 'CMD_C2_BIT5', { from });
    await page.waitForTimeout(400);
    await page.keyboard.up('+');
    assert.deepEqual(await heldThenStopped(from), ['CMD_C2_BIT5', 'CMD_STOP']);

    from = site.camera.lineCount;
    await page.keyboard.down('Shift');
    await page.keyboard.down('Equal');  // '+'
    await site.camera.waitForFrame((f) => f.command === 'CMD_C2_BIT5', { from });
    await page.keyboard.up('Shift');
    await page.keyboard.up('Equal');  // now '='
    assert.deepEqual(await heldThenStopped(from), ['CMD_C2_BIT5', 'CMD_STOP'], 'released by its key');

    from = site.camera.lineCount;
    await page.keyboard.down('-');
    await site.camera.waitForFrame((f) => f.command === 'CMD_C2_BIT6', { from });
    await page.keyboard.up('-');
    assert.deepEqual(await heldThenStopped(from), ['CMD_C2_BIT6', 'CMD_STOP']);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a camera with no functions shows only the zoom', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { camera: 'pier' });
    const buttons = await page.locator('#lens button').evaluateAll((all) => all.map((b) => b.textContent));
    assert.deepEqual(buttons, ['Zoom +', 'Zoom \u2212']);
    await page.close();
  });
});
