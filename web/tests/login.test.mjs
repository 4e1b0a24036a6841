// Logging in when the box asks for a login, and back to the login form when the token is refused,
// without losing what was typed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startEnclosure } from './support/enclosure.mjs';
import { openBrowser } from './support/browser.mjs';
import { openSettings, waitForText } from './support/page.mjs';

let enclosure;
let browser;
let page;

before(async () => {
  enclosure = await startEnclosure();
  browser = await openBrowser();
  page = await browser.page();
});

after(async () => {
  if (browser) await browser.close();
  if (enclosure) await enclosure.stop();
});

async function logIn(password) {
  const form = page.locator('form[name=login]');
  await form.waitFor();
  await form.locator('input[name=user]').fill('grower');
  await form.locator('input[name=password]').fill(password);
  await form.locator('button[name=login]').click();
  return form;
}

test('with the login switched on in its form, the page asks for it and shows the readings after it', async () => {
  const card = await openSettings(page, enclosure.url, 'Login');
  await waitForText(page.locator('[data-open-note]'), 'asks for no login');
  await page.evaluate(() => {
    window.sameLoad = true;
  });
  await card.locator('input[name=security-enabled]').check();
  await card.locator('input[name=security-user]').fill('grower');
  await card.locator('input[name=security-password]').fill('leafy greens 42');
  // Only what the box took counts: a switch not yet saved leaves the note.
  assert.equal(await page.locator('[data-open-note]').count(), 1);
  await card.locator('button[name=save-security]').click();
  await waitForText(card.locator('.actions'), 'The box now asks for this login.');
  assert.equal((await fetch(`${enclosure.url}/api/status`)).status, 403);
  // The note that the box asks for no login goes with the save, without a reload.
  await page.locator('[data-open-note]').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => window.sameLoad), true, 'the page was not reloaded');

  await enclosure.control('status temperature 21.7');
  await page.goto(enclosure.url);
  const form = await logIn('wrong password');
  await waitForText(form.locator('[role=alert]'), 'Wrong user name or password.');
  assert.equal(await form.locator('input[name=user]').inputValue(), 'grower');

  await logIn('leafy greens 42');
  await waitForText(page.locator('[data-key=temperature] .value'), '21.7');
  const token = await page.evaluate(() => localStorage.getItem('vt-token'));
  assert.match(token, /^[0-9a-f-]{36}$/);
  await browser.screenshot(page, 'login-dashboard-360.png');
});

test('a refused token leads back to the login form and the typed form survives it', async () => {
  const card = await openSettings(page, enclosure.url, 'Climate control');
  await card.locator('input[name="lights.max"]').fill('64');
  await page.evaluate(() => localStorage.setItem('vt-token', 'a-token-the-box-never-issued'));
  await card.locator('button[name=save-controller]').click();
  await page.locator('form[name=login]').waitFor();

  await logIn('leafy greens 42');
  const again = await openSettings(page, enclosure.url, 'Climate control');
  assert.equal(await again.locator('input[name="lights.max"]').inputValue(), '64');
});
