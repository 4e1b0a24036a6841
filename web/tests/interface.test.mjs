// The grower's web interface in headless Chromium at phone width, against the simulated
// enclosure: readings, settings that reach the board, timers, charts, an update, error answers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEnclosure, waitFor } from './support/enclosure.mjs';
import { openBrowser } from './support/browser.mjs';
import { apiJson, openSettings, pageWidth, textOf, waitForText } from './support/page.mjs';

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

// The f32 at a byte offset of the last climate-control record board-sim took.
async function boardSettingsFloat(offset) {
  const lines = await enclosure.control('log');
  const records = lines.map((line) => JSON.parse(line)).filter((entry) => entry.name === 'CMD_SETTINGS' && entry.len === 216);
  if (records.length === 0) return undefined;
  return Buffer.from(records[records.length - 1].payload, 'hex').readFloatLE(offset);
}

test('the dashboard shows the board readings and follows their changes', async () => {
  await enclosure.control('status temperature 23.5');
  await enclosure.control('status humidity 55');
  await page.goto(`${enclosure.url}/#/dashboard`);
  const temperature = page.locator('[data-key=temperature] .value');
  await waitForText(temperature, '23.5');
  await waitForText(page.locator('[data-key=humidity] .value'), '55');
  await waitForText(page.locator('[data-link]'), 'Board connected');

  await enclosure.control('status temperature 26.1');
  await waitForText(temperature, '26.1');
  assert.ok((await pageWidth(page)) <= 360);
  await browser.screenshot(page, 'dashboard-360.png');
});

test('a climate-control value changed in the form reaches board-sim and survives a reload', async () => {
  const lightsMaxOffset = 128;
  const card = await openSettings(page, enclosure.url, 'Climate control');
  const field = card.locator('input[name="lights.max"]');
  await field.fill('77');
  await card.locator('button[name=save-controller]').click();
  await waitForText(card.locator('.actions'), 'Saved.');
  await waitFor(async () => (await boardSettingsFloat(lightsMaxOffset)) === 77, 20000, 'board-sim to take lights max 77');

  await page.reload();
  const reloaded = await openSettings(page, enclosure.url, 'Climate control');
  await waitFor(async () => (await reloaded.locator('input[name="lights.max"]').inputValue()) === '77', 10000, 'the reloaded form');
  assert.ok((await pageWidth(page)) <= 360);
  await browser.screenshot(page, 'settings-360.png');
});

test('a timer added in the editor is what the box keeps', async () => {
  const card = await openSettings(page, enclosure.url, 'Timers');
  await card.locator('button[name=add-timer]').click();
  await card.locator('input[name=timer-0-name]').fill('Air pump');
  await card.locator('input[name=timer-0-period]').fill('30');
  await card.locator('input[name=timer-0-duration]').fill('5');
  await card.locator('button[name=save-timers]').click();
  await waitForText(card.locator('.actions'), 'Saved.');

  const timers = await apiJson(enclosure, '/api/settings/timers');
  assert.equal(timers.length, 1);
  assert.deepEqual(
    { name: timers[0].name, periodic: timers[0].periodic, period: timers[0].period, duration: timers[0].duration, enabled: timers[0].enabled },
    { name: 'Air pump', periodic: true, period: 30, duration: 5, enabled: true },
  );
});

test('the diary lists the recorded change, takes a note, and deletes and clears after a confirmation', async () => {
  await page.goto(`${enclosure.url}/#/diary`);
  const control = page.locator('.diary-entry[data-type=control]');
  await waitForText(control, 'Lights › Maximum: 100 → 77');

  await page.locator('textarea[name=diary-note]').fill('First flowers on the left plant');
  await page.locator('button[name=add-note]').click();
  const note = page.locator('.diary-entry[data-type=message]');
  await waitForText(note, 'First flowers on the left plant');

  await note.locator('button', { hasText: 'Delete' }).click();
  await note.locator('button[name=confirm]').click();
  await waitFor(async () => (await note.count()) === 0, 10000, 'the note to go');
  assert.equal((await apiJson(enclosure, '/api/diary')).filter((entry) => entry.type === 'message').length, 0);

  await page.locator('button[name=clear-diary]').click();
  await page.locator('button[name=confirm]').click();
  await waitFor(async () => (await apiJson(enclosure, '/api/diary')).length === 0, 10000, 'an empty diary');
  await waitForText(page.locator('.page'), 'The diary is empty.');
});

test('a chart draws the points of the history files', async () => {
  // Thirty samples in the file of the previous hour, which the service only reads.
  const hour = 3600000;
  const start = Math.floor((Date.now() - hour) / hour) * hour;
  const lines = [];
  for (let i = 0; i < 30; i++) {
    const values = [20 + i / 10, 50, 1170, 600, 6.1, 1.4, 19, 300, 80, 0, 0, 0, 0, 40, 900, 1, 0, 0, 0, 0];
    lines.push(`${values.map((v) => `${v};`).join('')}${start + i * 60000}\n`);
  }
  mkdirSync(join(enclosure.root, 'data/csvs'), { recursive: true });
  writeFileSync(join(enclosure.root, 'data/csvs', `${start}.csv`), lines.join(''));
  // The same samples six hours earlier: hours without a sample lie between the two.
  const earlier = start - 5 * hour;
  writeFileSync(join(enclosure.root, 'data/csvs', `${earlier}.csv`),
    lines.map((line) => line.replace(/\d+\n$/, (time) => `${Number(time) - 5 * hour}\n`)).join(''));

  await page.goto(`${enclosure.url}/#/charts`);
  const chart = page.locator('[data-chart=temperature]');
  // Every third line of the files, so at least ten of the thirty.
  await waitFor(async () => Number(await chart.getAttribute('data-points')) >= 10, 20000, 'the temperature chart');
  assert.ok((await chart.locator('canvas').count()) > 0);
  for (const name of ['nl_temp', 'light_percent']) assert.equal(await page.locator(`[data-chart=${name}]`).count(), 1, name);
  // The readout under the cursor: time and value with the reading's unit and decimals.
  const overlay = chart.locator('.u-over');
  const area = await overlay.boundingBox();
  await waitFor(async () => {
    await overlay.hover({ position: { x: area.width - 2, y: area.height / 2 } });
    for (let x = area.width - 2; x > 0; x -= 4) {
      await page.mouse.move(area.x + x, area.y + area.height / 2);
      if (/\d+\.\d °C/.test(await textOf(chart.locator('.u-legend')))) return true;
    }
    return false;
  }, 20000, 'a readout of the temperature under the cursor');

  // Over the hours without a sample the readout shows the cursor's time and no value, never a
  // sample hours away.
  const cursorAt = earlier + 2.5 * hour;
  const readout = async () => {
    await page.mouse.move(area.x + (area.width * (cursorAt - (Date.now() - 12 * hour))) / (12 * hour), area.y + area.height / 2);
    const [time, value] = await chart.locator('.u-legend .u-value').allTextContents();
    return Math.abs(new Date(time.replace(' ', 'T')) - cursorAt) < 20 * 60000 && !/\d/.test(value) ? [time, value] : null;
  };
  await waitFor(readout, 10000, 'the readout over the gap');
  assert.ok((await pageWidth(page)) <= 360);
  await browser.screenshot(page, 'charts-360.png');
});

test('an update upload runs to "reboot" with its progress on the page', async () => {
  await page.goto(`${enclosure.url}/#/maintenance`);
  await page.evaluate(() => {
    window.seenUpdateStates = [];
    new MutationObserver(() => {
      const shown = document.querySelector('.update-progress');
      const state = shown && shown.getAttribute('data-state');
      if (state && window.seenUpdateStates[window.seenUpdateStates.length - 1] !== state) window.seenUpdateStates.push(state);
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await page.locator('#update-file').setInputFiles({ name: 'update.swu', mimeType: 'application/octet-stream', buffer: Buffer.from('an update image\n') });
  await page.locator('button[name=start-update]').click();
  await page.locator('.update-progress[data-state=reboot]').waitFor({ timeout: 60000 });
  assert.ok(await page.locator('.update-progress progress').isVisible());
  const seen = await page.evaluate(() => window.seenUpdateStates);
  assert.equal(seen[seen.length - 1], 'reboot');
  assert.ok(seen.every((state) => ['idle', 'check', 'apply', 'reboot'].includes(state)), `states: ${seen}`);
  assert.match(enclosure.toolsLog(), /swupdate\.sh apply/);
});

test('the Telegram card switches the bot on and shows the code that lets a chat in', async () => {
  const card = await openSettings(page, enclosure.url, 'Telegram');
  await card.locator('input[name=telegram-enabled]').check();
  await card.locator('input[name=telegram-token]').fill('123456:web-test-token');
  await card.locator('button[name=save-telegram]').click();
  await waitForText(card.locator('.actions'), 'Saved.');
  await waitForText(card, '@GrowBoxTestBot');
  const bot = await apiJson(enclosure, '/api/network/telegram');
  assert.equal(bot.status, 'connected');
  assert.match(bot.confirmation_code, /^\S{8}$/);
  await waitForText(card.locator('[data-confirmation] code'), `/messages ${bot.confirmation_code}`);
});

test('an error answer shows beside its form and keeps what was typed', async () => {
  const card = await openSettings(page, enclosure.url, 'Timers');
  const name = card.locator('input[name=timer-0-name]');
  // Without a reason the status is named; with one (JSON "error" or a short text) it is shown.
  const cases = [
    [500, '', '(500)'],
    [413, '', '(413)'],
    [409, '', '(409)'],
    [400, JSON.stringify({ error: 'A timer name has at most 32 characters' }), 'A timer name has at most 32 characters'],
    [500, JSON.stringify({ error: 'Could not save the settings: disk full' }), 'Could not save the settings: disk full'],
    [500, 'Could not resolve host', 'Could not resolve host'],
  ];
  for (const [status, body, shown] of cases) {
    await page.route('**/api/settings/timers', (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status, body, contentType: 'text/json' }) : route.continue(),
    );
    await name.fill(`Fan ${status}`);
    await card.locator('button[name=save-timers]').click();
    await waitForText(card.locator('.actions [role=alert]'), shown);
    assert.equal(await name.inputValue(), `Fan ${status}`);
    await page.unroute('**/api/settings/timers');
  }
  await card.locator('button[name=save-timers]').click();
  await waitForText(card.locator('.actions'), 'Saved.');
  assert.equal(await textOf(card.locator('.actions [role=alert]')), '');
  assert.equal((await apiJson(enclosure, '/api/settings/timers'))[0].name, 'Fan 500');
});
