// The camera's picture on the panel, in a real browser against ptzd on a
// socat pair to ptzsim, whose --picture serves each camera's drawing: the
// stream shown, a click on it turning the camera there on the wire, and the
// banner while the picture is unavailable.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { launchBrowser, openPanel } from '../support/browser.mjs';
import { webRoot } from '../support/panel-site.mjs';
import { Gateway, SimulatedCamera, siteForCases, waitFor } from '../support/site.mjs';

describe('the picture on the panel', () => {
  const site = siteForCases('ptz-web-picture-', async (site) => {
    site.camera = await SimulatedCamera.start(site.dir, 'bench', ['--picture', '127.0.0.1:0']);
    const pictures = await waitFor(() => site.camera.ptzsim.stderr.match(/pictures at (http:\/\/[^/\s]+)/)?.[1],
      () => `ptzsim serves no pictures: ${site.camera.ptzsim.stderr}`);
    // blind's encoder is a port nothing listens on.
    site.gateway = await Gateway.start(site.dir, `
[server]
listen = "127.0.0.1:0"
web_root = "${webRoot}"
[[line]]
name = "bench"
serial = "${site.camera.device}"
[[line.camera]]
name = "dock"
address = 2
snapshot_uri = "${pictures}/cameras/2.jpg"
[[line.camera]]
name = "blind"
address = 3
snapshot_uri = "http://127.0.0.1:9/cameras/3.jpg"
[[line.camera]]
name = "relay"
address = 4
stream_page = "http://127.0.0.1:9/relay/stream.html"
`);
    site.browser = await launchBrowser();
  });

  const camera = async (name) => (await site.gateway.request('GET', `/api/cameras/${name}`)).body;
  const pictureShown = (page) => page.waitForFunction(() => {
    const img = document.getElementById('picture');
    return !img.hidden && img.naturalWidth > 0 && document.getElementById('picture-banner').hidden;
  });

  test('the selected camera\'s stream is the largest thing on the page, a phone\'s first', async () => {
    for (const viewport of [{ width: 1440, height: 900 }, { width: 360, height: 740 }]) {
      const page = await openPanel(site.browser, site.gateway.base, { camera: 'dock', viewport });
      await pictureShown(page);
      const src = await page.locator('#picture').getAttribute('src');
      assert.match(src, /^\/api\/cameras\/dock\/stream/);
      const boxes = await page.evaluate(() => [...document.querySelectorAll('.card, .cameras')]
        .map((card) => ({ card: card.className, ...card.getBoundingClientRect().toJSON() })));
      const area = (box) => box.width * box.height;
      const picture = boxes.find((box) => box.card.includes('picture'));
      const others = boxes.filter((box) => box !== picture && !box.card.includes('log'));
      // A phone's column is as wide as any card: there the picture leads.
      if (viewport.width === 360) {
        assert.ok(others.every((box) => box.y > picture.y), `the picture first: ${JSON.stringify(boxes)}`);
      } else {
        assert.ok(others.every((box) => area(box) < area(picture)), `the largest: ${JSON.stringify(boxes)}`);
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('a click on the right part of the picture turns the camera right by that angle', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { camera: 'dock' });
    await pictureShown(page);
    const before = (await camera('dock')).position;
    // Three quarters across, half way down: pan atan(tan(hfov/2) / 2), no tilt.
    const box = await page.locator('#picture').boundingBox();
    const from = site.camera.lineCount;
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const { index } = await site.camera.waitForFrame((f) => f.command === 'CMD_STOP' && f.address === 2, { from });
    const sent = site.camera.ptzsim.lines.slice(from, index + 1).map((line) => JSON.parse(line))
      .filter((e) => e.event === 'frame' && e.address === 2).map((e) => e.command);
    assert.deepEqual([...new Set(sent)], ['CMD_RIGHT', 'CMD_STOP'], 'a right move, then a stop');
    const expected = Math.atan(Math.tan((before.hfov * Math.PI) / 360) / 2) * 180 / Math.PI;
    const after = await waitFor(async () => {
      const now = await camera('dock');
      return now.activity === 'idle' && now.position;
    }, 'dock comes to rest');
    const turned = after.pan - before.pan;
    assert.ok(Math.abs(turned - expected) < 1.5, `turned ${turned.toFixed(2)}, expected ${expected.toFixed(2)}`);
    assert.ok(Math.abs(after.tilt - before.tilt) < 0.01, `tilt kept: ${before.tilt} to ${after.tilt}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a banner over the picture while it fails, the controls still there; back by itself', async () => {
    // A viewer makes ptzd fetch, and the fetch fails.
    let page = await openPanel(site.browser, site.gateway.base, { camera: 'blind' });
    await page.locator('#picture-banner', { hasText: 'Picture unavailable: ' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Stop', exact: true }).isEnabled());
    assert.ok(await page.locator('#pad button').first().isVisible(), 'the pad beside the banner');
    await page.close();

    // The <img> itself failing (a proxy in the way, say): the banner, and a
    // retry that brings the picture back once the stream answers again.
    let refuse = true;
    page = await openPanel(site.browser, site.gateway.base, {
      camera: 'dock',
      prepare: (p) => p.route('**/api/cameras/dock/stream**', (route) => (refuse ? route.abort() : route.continue())),
    });
    await page.locator('#picture-banner', { hasText: 'does not load' }).waitFor();
    refuse = false;
    await pictureShown(page);
    await page.close();
  });

  test('a relay\'s player in place of the stream where the camera names one', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { camera: 'relay' });
    const player = page.locator('#picture-page');
    await player.waitFor();
    assert.equal(await player.getAttribute('src'), 'http://127.0.0.1:9/relay/stream.html');
    assert.ok(await page.locator('#picture').isHidden());
    assert.equal(await page.locator('#picture').getAttribute('src'), null, 'no stream of ptzd\'s beside it');
    await page.close();
  });

  test('a preset stored here keeps the picture of the moment on its Go button', async () => {
    let page = await openPanel(site.browser, site.gateway.base, { camera: 'dock' });
    await pictureShown(page);
    await page.locator('#preset-number').fill('5');
    await page.locator('#preset-name').fill('quay');
    await page.getByRole('button', { name: 'Store here' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Store' }).click();
    const thumbnail = '.preset[data-preset="5"] .preset-picture';
    await page.locator(thumbnail).waitFor();
    const kept = await page.evaluate(() => localStorage.getItem('ptzd-preset-picture:dock:5'));
    assert.equal(await page.locator(thumbnail).getAttribute('src'), kept);
    assert.ok(kept.startsWith('data:image/jpeg;base64,') && kept.length > 1000, `kept: ${kept.slice(0, 40)}`);
    await page.close();
    // A page with this browser's storage shows it from the start; a preset
    // stored elsewhere (here through the API) has none.
    await site.gateway.request('POST', '/api/cameras/dock/presets/6/store', { name: 'slip' });
    page = await openPanel(site.browser, site.gateway.base, {
      camera: 'dock',
      prepare: (p) => p.addInitScript((saved) => {
        for (const [key, value] of Object.entries(saved)) localStorage.setItem(key, value);
      }, { 'ptzd-preset-picture:dock:5': kept }),
    });
    await page.locator('.preset[data-preset="6"]').waitFor();
    assert.equal(await page.locator(thumbnail).getAttribute('src'), kept);
    assert.equal(await page.locator('.preset[data-preset="6"] .preset-picture').count(), 0);
    await page.close();
  });

  test('the stream follows the camera picked, and stops while the page is hidden', async () => {
    const page = await openPanel(site.browser, site.gateway.base, { camera: 'dock' });
    await pictureShown(page);
    await page.keyboard.press(']');
    await page.locator('#camera-name', { hasText: 'blind' }).waitFor();
    assert.match(await page.locator('#picture').getAttribute('src'), /^\/api\/cameras\/blind\/stream/);
    const hide = (hidden) => page.evaluate((value) => {
      Object.defineProperty(document, 'hidden', { value, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await hide(true);
    assert.equal(await page.locator('#picture').getAttribute('src'), null, 'no stream while hidden');
    await hide(false);
    assert.match(await page.locator('#picture').getAttribute('src'), /^\/api\/cameras\/blind\/stream/);
    await page.close();
  });
});
