// Debian's chromium (or PTZ_CHROMIUM), headless, through playwright-core.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

function chromiumPath() {
  if (process.env.PTZ_CHROMIUM) return process.env.PTZ_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // next name
    }
  }
  throw new Error('no chromium on PATH; set PTZ_CHROMIUM');
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // A closed network: no background connections, no update checks.
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
}

// A page of the panel at base, with `camera` selected and the event stream
// up (so moves carry its session); page.errors collects uncaught errors.
// prepare(page) runs before the page loads (to route its requests, say);
// with `user` ({name, password}) the page signs in as that user.
export async function openPanel(browser, base, {
  camera = 'dock', viewport = { width: 1440, height: 900 }, colorScheme = 'light', prepare, user,
} = {}) {
  // A context of its own (axe-core needs one), gone with the page.
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  page.on('close', () => { context.close().catch(() => {}); });
  await prepare?.(page);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${base}/#${camera}`);
  if (user) await signIn(page, user);
  await page.locator('#camera-name', { hasText: camera }).waitFor();
  await page.locator('#link-state', { hasText: 'connected' }).waitFor();
  page.errors = errors;
  return page;
}

// Fills the sign-in dialog with a name and a password and sends it.
export async function signIn(page, { name, password }) {
  const dialog = page.locator('#signin-dialog');
  await dialog.waitFor();
  await dialog.getByLabel('Name').fill(name);
  await dialog.getByLabel('Password').fill(password);
  await dialog.getByRole('button', { name: 'Sign in', exact: true }).click();
}
