// The panel as a site sees it: 40 cameras on simulated lines, the sizes of
// a desk, a laptop, a tablet and a phone in light and dark, axe-core, the
// page's files on the wire, and the aux switches' state from the gateway.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';
import zlib from 'node:zlib';

import { AxeBuilder } from '@axe-core/playwright';

import { openPanel as openPage } from '../support/browser.mjs';
import { panelForCases, webRoot } from '../support/panel-site.mjs';
import { buildDir, waitFor } from '../support/site.mjs';

const sizes = {
  1440: { width: 1440, height: 900 },
  1280: { width: 1280, height: 720 },
  820: { width: 820, height: 1180 },
  360: { width: 360, height: 780 },
};
const themes = ['light', 'dark'];

// WCAG's contrast ratio of two computed "rgb(r, g, b)" colours.
function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, bl] = rgb.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

const pictureLoaded = (page) => page.waitForFunction(() => document.getElementById('picture').naturalWidth > 0);

function get(base, pathName, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(base + pathName, { headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

describe('the panel on a site of 40 cameras', () => {
  const site = panelForCases('ptz-web-site-');

  const openPanel = (options) => openPage(site.browser, site.gateway.base, { camera: 'gate', ...options });

  test('the pad and the first presets are above the fold on a laptop and a desk', async () => {
    for (const size of [sizes[1280], sizes[1440]]) {
      const page = await openPanel({ viewport: size });
      for (const what of ['#pad', '.preset[data-preset="1"]']) {
        const box = await page.locator(what).boundingBox();
        assert.ok(box.y + box.height <= size.height, `${size.width}x${size.height}: ${what} ends at ${box.y + box.height}`);
      }
      await page.close();
    }
  });

  test('nothing is wider than the screen, at any size', async () => {
    for (const size of Object.values(sizes)) {
      const page = await openPanel({ viewport: size });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= size.width, `${size.width}: the page is ${width} px wide`);
      await page.close();
    }
  });

  test('the theme follows the system, with the camera list borders at 3:1 or more', async () => {
    for (const colorScheme of themes) {
      const page = await openPanel({ colorScheme });
      const colours = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          page: getComputedStyle(document.body).backgroundColor === 'rgba(0, 0, 0, 0)'
            ? getComputedStyle(document.documentElement).backgroundColor : getComputedStyle(document.body).backgroundColor,
          list: style('.cameras').backgroundColor,
          row: style('.camera-button:not([aria-current])').borderTopColor,
          filter: style('#camera-filter').borderTopColor,
        };
      });
      const dark = contrast(colours.page, 'rgb(0, 0, 0)') < contrast(colours.page, 'rgb(255, 255, 255)');
      assert.equal(dark, colorScheme === 'dark', `${colorScheme}: the page is ${colours.page}`);
      for (const border of ['row', 'filter']) {
        const ratio = contrast(colours[border], colours.list);
        assert.ok(ratio >= 3, `${colorScheme}: the ${border} border is ${ratio.toFixed(2)}:1`);
      }
      await page.close();
    }
  });

  test('axe-core finds nothing, at every size in both themes, nor in the keys dialog', async () => {
    for (const size of Object.values(sizes)) {
      for (const colorScheme of themes) {
        const page = await openPanel({ viewport: size, colorScheme });
        await site.gateway.request('POST', '/api/cameras/gate/presets/1/goto');
        await page.locator('#frame-log li').first().waitFor();
        const { violations } = await new AxeBuilder({ page }).analyze();
        const found = violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        assert.deepEqual(found, [], `${size.width} px, ${colorScheme}`);
        if (size === sizes[360]) {
          await page.keyboard.press('?');
          await page.getByRole('dialog', { name: 'Keys' }).waitFor();
          const inDialog = (await new AxeBuilder({ page }).analyze()).violations.map((v) => v.id);
          assert.deepEqual(inDialog, [], `the keys dialog, ${colorScheme}`);
        }
        await page.close();
      }
    }
  });

  test('screenshots at four sizes, light and dark, into the build tree', async () => {
    const out = path.join(buildDir(), 'screenshots');
    fs.mkdirSync(out, { recursive: true });
    // Something going on: a camera moving, frames in the log.
    await site.gateway.request('POST', '/api/cameras/south-02/move', { direction: 'up-left', timeout_ms: 60000 });
    try {
      for (const [name, viewport] of Object.entries(sizes)) {
        for (const colorScheme of themes) {
          const page = await openPanel({ viewport, colorScheme });
          await site.gateway.request('POST', '/api/cameras/gate/presets/2/goto');
          await page.locator('#frame-log li').first().waitFor();
          await pictureLoaded(page);
          await page.screenshot({ path: path.join(out, `panel-${name}-${colorScheme}.png`) });
          await page.close();
        }
      }
      // The picture turned off its grid's zero, a landmark in sight.
      await site.gateway.request('POST', '/api/cameras/gate/relative', { pan: 24, tilt: -6 });
      await waitFor(async () => (await site.gateway.request('GET', '/api/cameras/gate')).body.activity === 'idle',
        'gate comes to rest');
      for (const name of ['1440', '360']) {
        const page = await openPanel({ viewport: sizes[name] });
        await pictureLoaded(page);
        await page.waitForTimeout(400);  // a picture from after the turn
        await page.screenshot({ path: path.join(out, `panel-picture-${name}.png`) });
        await page.close();
      }
    } finally {
      await site.gateway.request('POST', '/api/cameras/south-02/stop');
    }
  });

  test('the page files go out gzipped with an ETag, and a current tag gets 304', async () => {
    const onDisk = fs.readFileSync(path.join(webRoot, 'app.js'));
    const plain = await get(site.gateway.base, '/app.js');
    assert.equal(plain.status, 200);
    assert.equal(plain.headers['content-encoding'], undefined);
    assert.deepEqual(plain.body, onDisk);

    const gzipped = await get(site.gateway.base, '/app.js', { 'Accept-Encoding': 'gzip, deflate' });
    assert.equal(gzipped.headers['content-encoding'], 'gzip');
    assert.match(gzipped.headers.vary, /Accept-Encoding/);
    assert.deepEqual(zlib.gunzipSync(gzipped.body), onDisk);
    assert.ok(gzipped.body.length < onDisk.length / 2, `${gzipped.body.length} of ${onDisk.length} bytes`);
    const tag = gzipped.headers.etag;
    assert.match(tag, /^"[^"]+"$/);
    assert.notEqual(tag, plain.headers.etag, 'each encoding its own tag');

    for (const [headers, status] of [
      [{ 'If-None-Match': tag, 'Accept-Encoding': 'gzip' }, 304],
      [{ 'If-None-Match': `W/${plain.headers.etag}` }, 304],
      [{ 'If-None-Match': '"other", ' + tag, 'Accept-Encoding': 'gzip' }, 304],
      [{ 'If-None-Match': '"other"' }, 200],
      [{ 'Accept-Encoding': 'gzip;q=0' }, 200],
    ]) {
      const answer = await get(site.gateway.base, '/app.js', headers);
      assert.equal(answer.status, status, JSON.stringify(headers));
      if (status === 304) assert.equal(answer.body.length, 0);
      if (headers['Accept-Encoding'] === 'gzip;q=0') assert.equal(answer.headers['content-encoding'], undefined);
    }

    // Every file of the page, each module app.js imports among them: its
    // type, gzipped when it is big enough to gain from it, with a tag.
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
    for (const name of fs.readdirSync(webRoot)) {
      const file = fs.readFileSync(path.join(webRoot, name));
      const answer = await get(site.gateway.base, `/${name}`, { 'Accept-Encoding': 'gzip' });
      assert.equal(answer.status, 200, name);
      assert.equal(answer.headers['content-type'], `${types[path.extname(name)]}; charset=utf-8`, name);
      const gzipped = answer.headers['content-encoding'] === 'gzip';
      assert.ok(gzipped || file.length < 512, `${name}: ${file.length} bytes, not gzipped`);
      assert.deepEqual(gzipped ? zlib.gunzipSync(answer.body) : answer.body, file, name);
      assert.match(answer.headers.etag, /^"[^"]+"$/, name);
    }
  });

  test('aux switches show the gateway\'s state, whoever switched them, after a reload', async () => {
    const page = await openPanel();
    const shown = (aux) => page.locator(`[data-aux="${aux}"]`).getAttribute('aria-pressed');
    assert.equal(await shown('14'), 'false');
    try {
      // Another client, not this page.
      assert.equal((await site.gateway.request('POST', '/api/cameras/gate/aux/14', { on: true })).status, 204);
      await page.locator('[data-aux="14"][aria-pressed="true"]').waitFor();
      await page.reload();
      await page.locator('#link-state', { hasText: 'connected' }).waitFor();
      await page.locator('[data-aux="14"][aria-pressed="true"]').waitFor();
      assert.deepEqual([await shown('13'), await shown('15')], ['false', 'false']);
    } finally {
      await site.gateway.request('POST', '/api/cameras/gate/aux/14', { on: false });
    }
    await page.close();
  });

});
