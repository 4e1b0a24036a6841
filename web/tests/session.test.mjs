// Who may use the page: the quiet note while the box asks for no login, and with the login on,
// the webcam picture and the diagnostics export fetched with the token, and logging out.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { closeAll, openAll } from './support/browser.mjs';
import { openSettings, waitForText } from './support/page.mjs';

const PASSWORD = 'leafy greens 42';
// The smallest PNG: one transparent pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

let enclosure;
let browser;
let page;
let opened;
let webcamTokens = [];

before(async () => {
  opened = await openAll();
  ({ enclosure, browser, page } = opened);
  await page.route('**/webcam', (route) => {
    webcamTokens.push(route.request().headers()['x-access-token'] || '');
    return route.fulfill({ status: 200, contentType: 'image/png', body: PIXEL });
  });
});

after(() => closeAll(opened));

const storedToken = () => page.evaluate(() => localStorage.getItem('vt-token') || '');

test('while the box asks for no login a quiet note says so, links to the login form and can be dismissed', async () => {
  await page.goto(`${enclosure.url}/#/dashboard`);
  const note = page.locator('[data-open-note]');
  await waitForText(note, 'Anyone on this network can change the box');
  await browser.screenshotBoth(page, 'open-box-note');
  await note.locator('a', { hasText: 'Set a password' }).click();
  const login = page.locator('details.card#settings-security');
  await login.locator('input[name=security-password]').waitFor();
  assert.equal(await login.evaluate((element) => element.open), true);

  await page.locator('button[name=dismiss-open-note]').click();
  assert.equal(await note.count(), 0);
  await page.goto(`${enclosure.url}/#/dashboard`);
  await page.reload();
  await page.locator('[data-link]').waitFor();
  assert.equal(await note.count(), 0, 'a dismissed note stays away');
});

test('a new password shorter than 8 characters is refused before anything is sent', async () => {
  const card = await openSettings(page, enclosure.url, 'Login');
  await card.locator('input[name=security-enabled]').check();
  await card.locator('input[name=security-user]').fill('grower');
  await card.locator('input[name=security-password]').fill('short');
  await card.locator('button[name=save-security]').click();
  await waitForText(card.locator('[role=alert]'), 'at least 8 characters');
  assert.equal((await fetch(`${enclosure.url}/api/status`)).status, 200);
});

test('with the login on, the webcam picture and the export are fetched with the token', async () => {
  const card = await openSettings(page, enclosure.url, 'Login');
  await card.locator('input[name=security-enabled]').check();
  await card.locator('input[name=security-user]').fill('grower');
  await card.locator('input[name=security-password]').fill(PASSWORD);
  await card.locator('button[name=save-security]').click();
  await waitForText(card.locator('.actions'), 'The box now asks for this login.');

  await page.goto(`${enclosure.url}/#/dashboard`);
  const form = page.locator('form[name=login]');
  await form.locator('input[name=user]').fill('grower');
  await form.locator('input[name=password]').fill(PASSWORD);
  await form.locator('button[name=login]').click();
  const token = await (async () => {
    await page.locator('button[name=logout]').waitFor();
    return storedToken();
  })();
  assert.match(token, /^[0-9a-f-]{36}$/);

  webcamTokens = [];
  await page.reload();
  const picture = page.locator('.webcam img');
  await picture.waitFor();
  assert.ok(webcamTokens.length > 0 && webcamTokens.every((sent) => sent === token), `sent: ${webcamTokens}`);
  assert.match(await picture.getAttribute('src'), /^blob:/);
  await browser.screenshotBoth(page, 'dashboard-login');

  await page.goto(`${enclosure.url}/#/maintenance`);
  const sent = page.waitForRequest((request) => new URL(request.url()).pathname === '/api/export');
  const download = page.waitForEvent('download');
  await page.locator('button[name=download-diagnostics]').click();
  assert.equal((await sent).headers()['x-access-token'], token);
  const file = await download;
  assert.equal(file.suggestedFilename(), 'vtc-diagnostics.tar');
  const saved = await file.path();
  assert.ok(readFileSync(saved).length > 0, 'the export holds something');
});

test('the webcam picture is hidden while the box has none', async () => {
  await page.unroute('**/webcam');
  await page.route('**/webcam', (route) => route.fulfill({ status: 404, body: '' }));
  await page.goto(`${enclosure.url}/#/dashboard`);
  await page.locator('[data-link]').waitFor();
  await page.locator('.readings').waitFor();
  assert.equal(await page.locator('.webcam').count(), 0);
});

test('log out goes back to the login form and forgets the token', async () => {
  const token = await storedToken();
  assert.ok(token);
  await page.goto(`${enclosure.url}/#/dashboard`);
  const posted = page.waitForRequest((request) => new URL(request.url()).pathname === '/api/auth/logout' && request.method() === 'POST');
  await page.locator('button[name=logout]').click();
  assert.equal((await posted).headers()['x-access-token'], token);
  await page.locator('form[name=login]').waitFor();
  assert.equal(await storedToken(), '');
  await browser.screenshot(page, 'logged-out-360.png');
});

test('the box refuses the token after log out', async () => {
  const login = await fetch(`${enclosure.url}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: 'grower', password: PASSWORD }),
  });
  const { token } = await login.json();
  const before = await fetch(`${enclosure.url}/api/status`, { headers: { 'x-access-token': token } });
  assert.equal(before.status, 200, 'the token is taken before log out');
  await page.evaluate((value) => localStorage.setItem('vt-token', value), token);
  await page.goto(`${enclosure.url}/#/dashboard`);
  await page.reload();
  const answer = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/auth/logout');
  await page.locator('button[name=logout]').click();
  assert.equal((await answer).status(), 200);
  const after = await fetch(`${enclosure.url}/api/status`, { headers: { 'x-access-token': token } });
  assert.ok([401, 403].includes(after.status), `answered ${after.status}`);
});
