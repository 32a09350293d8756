// Tours the gateway keeps by name, in the panel: saved from the editor,
// there after a reload and in every other page at once, started with a
// click on the wire, followed and deleted from another page. Against ptzd
// with ptzsim on the far end of a socat pair ("dock", address 2).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openPanel as openPage } from '../support/browser.mjs';
import { panelForCases } from '../support/panel-site.mjs';

const presetOf = (frame) => parseInt(frame.hex.replace(/[^0-9a-f]/gi, '').slice(10, 12), 16);

describe('tours kept by the gateway', () => {
  const site = panelForCases('ptz-web-tours-', { realLine: true, cameras: 8 });
  const openPanel = () => openPage(site.browser, site.gateway.base, { camera: 'dock' });

  const fourSteps = [[1, 1], [2, 1], [1, 2], [2, 3]];  // preset, dwell
  async function stepValues(page) {
    return page.locator('#tour-steps tbody tr').evaluateAll((rows) => rows.map((row) =>
      [...row.querySelectorAll('input')].map((input) => Number(input.value))));
  }

  test('a four-step tour saved under a name survives a reload, shows in another page, and starts there with a click', async () => {
    const page = await openPanel();
    const other = await openPanel();
    assert.match(await other.locator('#tour-none').textContent(), /No tours kept/);
    const add = page.getByRole('button', { name: 'Add step' });
    await add.click();
    await add.click();
    for (const [index, [preset, dwell]] of fourSteps.entries()) {
      await page.getByLabel(`Step ${index + 1} Preset`).fill(String(preset));
      await page.getByLabel(`Step ${index + 1} Dwell seconds`).fill(String(dwell));
    }
    await page.getByLabel('Tour name').fill('night round');
    await page.getByRole('button', { name: 'Save tour' }).click();
    const kept = other.locator('.kept-tour[data-tour="night round"]');
    await kept.waitFor();
    assert.match(await kept.textContent(), /4 steps/);
    assert.equal(await other.locator('#tour-none').isHidden(), true);

    const typed = await stepValues(page);
    assert.deepEqual(typed.map(([preset, , , dwell]) => [preset, dwell]), fourSteps);
    await page.reload();
    await page.locator('#link-state', { hasText: 'connected' }).waitFor();
    await page.locator('.kept-tour[data-tour="night round"]').waitFor();
    assert.deepEqual(await stepValues(page), typed, 'the four steps after a reload');
    assert.equal(await page.getByLabel('Tour name').inputValue(), 'night round');

    // Started with one click in the other page: its steps on the wire, the running step shown.
    const from = site.camera.lineCount;
    await other.getByRole('button', { name: 'Start tour night round' }).click();
    const first = await site.camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET' && f.address === 2, { from });
    assert.equal(presetOf(first.frame), 1);
    const second = await site.camera.waitForFrame((f) => f.command === 'CMD_GOTO_PRESET' && f.address === 2, { from: first.index + 1 });
    assert.equal(presetOf(second.frame), 2);
    await other.locator('#tour-steps tr[data-step="1"][aria-current="step"]').waitFor();
    await other.locator('.kept-tour[data-tour="night round"][aria-current="true"]').waitFor();
    assert.deepEqual(await stepValues(other), typed, 'the started tour in the editor');
    await other.getByRole('button', { name: 'Stop tour' }).click();
    await other.locator('#camera-state', { hasText: 'idle' }).waitFor();

    // A change saved in one page shows in the other, whose copy is untouched.
    await page.getByLabel('Step 4 Dwell seconds').fill('9');
    await page.getByRole('button', { name: 'Save tour' }).click();
    await other.locator('#tour-steps tr[data-step="3"] input[aria-label="Step 4 Dwell seconds"][value="9"]').waitFor();

    // Deleted in the other page: gone from both lists, the steps still in the editor.
    await other.getByRole('button', { name: 'Delete tour night round' }).click();
    await other.locator('#confirm-dialog').getByRole('button', { name: 'Delete' }).click();
    await page.locator('.kept-tour').waitFor({ state: 'detached' });
    assert.equal((await stepValues(other)).length, 4);
    const { body } = await site.gateway.request('GET', '/api/cameras/dock');
    assert.deepEqual(body.tours, {});
    assert.deepEqual([...page.errors, ...other.errors], []);
    await page.close();
    await other.close();
  });

  test('a name the gateway refuses keeps the steps and says why', async () => {
    const page = await openPanel();
    const puts = [];
    page.on('request', (request) => { if (request.method() === 'PUT' && /\/tours\//.test(request.url())) puts.push(request.url()); });
    await page.getByRole('button', { name: 'Save tour' }).click();
    await page.locator('#error', { hasText: 'Give the tour a name' }).waitFor();
    // 33 letters of two bytes: over the gateway's 64, counted as it counts.
    await page.getByLabel('Tour name').fill('\u0628'.repeat(33));
    assert.match(await page.locator('#tour-name-size').textContent(), /66 of 64 bytes/);
    await page.getByRole('button', { name: 'Save tour' }).click();
    assert.deepEqual(puts, [], 'nothing sent');
    assert.equal(await page.locator('#tour-steps tbody tr').count(), 2);
    await page.close();
  });
});
