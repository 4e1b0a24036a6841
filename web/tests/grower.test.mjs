// What a grower types and reads, in headless Chromium against the simulated enclosure: number
// entry typed key by key, the climate notes that do not act, the board link's age, the timers
// and dosing states on the dashboard, values in plain words, reasons of refusals, long texts at
// phone width, a window that could never switch, and failures shown without a contradiction.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './support/enclosure.mjs';
import { closeAll, openAll } from './support/browser.mjs';
import { apiJson, openSettings, pageWidth, postsDuring, textOf, typeOver, waitForText } from './support/page.mjs';

let enclosure;
let browser;
let page;
let opened;

before(async () => {
  opened = await openAll();
  ({ enclosure, browser, page } = opened);
});

after(() => closeAll(opened));

test('typed numbers are sent as typed: "-5" over 18 is -5, "1,8" is 1.8, never 185 or 18', async () => {
  const card = await openSettings(page, enclosure.url, 'Climate control');
  const field = card.locator('input[name="heater.night.on"]');
  await waitFor(async () => (await field.inputValue()) === '18', 10000, 'the heater night switch-on point');
  await typeOver(field, '-5');
  assert.equal(await field.inputValue(), '-5');
  const [sent] = await postsDuring(page, '/api/settings/controller', async () => {
    await card.locator('button[name=save-controller]').click();
    await waitForText(card.locator('.actions'), 'Saved.');
  });
  assert.equal(sent.heater.night.on, -5);
  assert.equal((await apiJson(enclosure, '/api/settings/controller')).heater.night.on, -5);

  const doser = await openSettings(page, enclosure.url, 'Nutrient doser');
  const target = doser.locator('input[name=doser-ecup-target]');
  await target.waitFor();
  await typeOver(target, '1,8');
  assert.equal(await target.inputValue(), '1,8');
  const [dose] = await postsDuring(page, '/api/settings/doser', async () => {
    await doser.locator('button[name=save-doser]').click();
    await waitForText(doser.locator('.actions'), 'Saved.');
  });
  assert.equal(dose.ecup.target, 1.8);
  // The box keeps it as a 32-bit float, and the form shows it as typed after a reload.
  assert.equal((await apiJson(enclosure, '/api/settings/doser')).ecup.target, Math.fround(1.8));
  await page.reload();
  const again = await openSettings(page, enclosure.url, 'Nutrient doser');
  await waitFor(async () => (await again.locator('input[name=doser-ecup-target]').inputValue()) === '1.8', 10000, 'the reloaded target');
});

test('an entry that is no number or out of range is refused at the field and nothing is sent', async () => {
  const doser = await openSettings(page, enclosure.url, 'Nutrient doser');
  const target = doser.locator('input[name=doser-ecup-target]');
  const cases = [
    ['1e40', /plain number/],
    ['-', /plain number/],
    ['18', /from 0 to 10/],
    ['', /Enter a number/],
  ];
  for (const [keys, message] of cases) {
    if (keys) await typeOver(target, keys);
    else {
      await target.click();
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Backspace');
    }
    assert.equal(await target.inputValue(), keys, 'the field keeps what was typed');
    assert.equal(await target.getAttribute('aria-invalid'), 'true', keys);
    await waitForText(doser.locator('.field-error'), message);
    const posts = await postsDuring(page, '/api/settings/doser', async () => {
      await doser.locator('button[name=save-doser]').click();
      await waitForText(doser.locator('.actions [role=alert]'), 'Nothing was sent');
    });
    assert.deepEqual(posts, [], keys);
  }
  assert.equal((await apiJson(enclosure, '/api/settings/doser')).ecup.target, Math.fround(1.8));

  // Levels and channels past what the board holds are refused, not wrapped.
  const tests = await openSettings(page, enclosure.url, 'Output tests');
  const level = tests.locator('input[name=test-lights-level]');
  await typeOver(level, '999');
  const lightPosts = await postsDuring(page, '/api/test/lights', async () => {
    await tests.locator('button', { hasText: 'Test lights' }).click();
    await waitForText(tests.locator('.actions [role=alert]'), 'Nothing was sent');
  });
  assert.deepEqual(lightPosts, []);
  // The lights' entry holds back only the lights' test.
  const fanPosts = await postsDuring(page, '/api/test/fan', async () => {
    await tests.locator('button', { hasText: 'Test fan' }).click();
    await waitForText(tests.locator('.row:has(input[name=test-fan-level]) .done'), 'Sent.');
  });
  assert.deepEqual(fanPosts, [{ pwm: 128 }]);
  await typeOver(level, '50');
  const radio = await openSettings(page, enclosure.url, 'Radio sockets');
  await typeOver(radio.locator('input[name=radio-channel]'), '999');
  const radioPosts = await postsDuring(page, '/api/programming/channel', async () => {
    await radio.locator('button[name=radio-on]').click();
    await waitForText(radio.locator('[role=alert]'), 'Nothing was sent');
  });
  assert.deepEqual(radioPosts, []);
});

test('a fraction in a value the board keeps whole is refused at the field and nothing is sent', async () => {
  const card = await openSettings(page, enclosure.url, 'Climate control');
  // The refusal names the field with its groups: many fields share a label.
  const cases = [
    ['heater.day.powerlevel', '55.5', 'Enter whole % from 0 to 100.', 'Heater › Day › Power level'],
    ['heater.night.powerlevel', '55,5', 'Enter whole % from 0 to 100.', 'Heater › Night › Power level'],
    ['co2.interval', '2.5', 'Enter whole minutes from 0 to 1440.', 'CO₂ › Every'],
    ['co2.duration', '0.5', 'Enter whole minutes from 0 to 1440.', 'CO₂ › For'],
  ];
  for (const [name, keys, message, path] of cases) {
    const field = card.locator(`input[name="${name}"]`);
    await field.waitFor();
    const kept = await field.inputValue();
    await typeOver(field, keys);
    assert.equal(await field.getAttribute('aria-invalid'), 'true', name);
    await waitForText(card.locator(`.field:has(input[name="${name}"]) .field-error`), message);
    const posts = await postsDuring(page, '/api/settings/controller', async () => {
      await card.locator('button[name=save-controller]').click();
      await waitForText(card.locator('.actions [role=alert]'), `Nothing was sent: correct "${path}" first.`);
    });
    assert.deepEqual(posts, [], name);
    // The whole number it held is taken again.
    await typeOver(field, kept);
    assert.equal(await field.getAttribute('aria-invalid'), null, `${name} ${kept}`);
  }
});

test('the climate notes come after the form that acts and never say "Saved."', async () => {
  await page.goto(`${enclosure.url}/#/settings`);
  const titles = await page.locator('details.card summary').allTextContents();
  const control = titles.indexOf('Climate control');
  const notes = titles.findIndex((title) => title.startsWith('Climate notes'));
  assert.ok(control >= 0 && notes > control, titles.join(' | '));
  assert.match(titles[notes], /not sent to the board/);
  assert.equal(titles.filter((title) => title.includes('advanced')).length, 0);

  const card = await openSettings(page, enclosure.url, 'Climate notes');
  await waitForText(card.locator('[data-notes-only]'), 'does not switch by them');
  assert.equal(await card.locator('input[type=time]').count(), 0, 'day and night start are set in one place only');
  await typeOver(card.locator('input[name="climate-day.temperature"]'), '25.5');
  await card.locator('button[name=save-climate]').click();
  await waitForText(card.locator('.actions'), 'Notes kept. The board does not use them.');
  assert.ok(!(await textOf(card.locator('.actions'))).includes('Saved.'));
  assert.equal((await apiJson(enclosure, '/api/settings/climate')).day.temperature, 25.5);
  await browser.screenshotBoth(page, 'settings-notes');

  // In the diary: notes changed, not the climate; the day start as a time of day.
  const controlCard = await openSettings(page, enclosure.url, 'Climate control');
  await controlCard.locator('input[name="daynight.day"]').fill('07:30');
  await controlCard.locator('button[name=save-controller]').click();
  await waitForText(controlCard.locator('.actions'), 'Saved.');
  await page.goto(`${enclosure.url}/#/diary`);
  const entry = (type) => page.locator(`.diary-entry[data-type=${type}]`).first();
  await waitForText(entry('climate').locator('header'), 'Climate notes changed');
  await waitForText(entry('control'), /Day and night › Day: \d\d:\d\d → 07:30/);
});

// The board link as the service tells its age, against the route's answer {"report_age_ms": N}.
test('the dashboard judges the board link by the age of its last report', async () => {
  const cases = [
    [{ report_age_ms: null }, 'wait', 'Waiting for the climate board', '–'],
    [{ report_age_ms: 80000 }, 'stale', 'No report from the climate board for 80 s', '23.5'],
    [{ report_age_ms: 1500 }, 'up', 'Board connected', '23.5'],
  ];
  await enclosure.control('status temperature 23.5');
  for (const [answer, state, text, temperature] of cases) {
    await page.route('**/api/status/link', (route) => route.fulfill({ status: 200, contentType: 'text/json', body: JSON.stringify(answer) }));
    await page.goto(`${enclosure.url}/#/dashboard`);
    await page.reload();
    await page.locator(`[data-link=${state}]`).waitFor();
    await waitForText(page.locator('[data-link]'), text);
    await waitForText(page.locator('[data-key=temperature] .value'), temperature);
    if (state === 'wait') {
      for (const key of ['ph', 'vpd', 'humidity']) assert.match(await textOf(page.locator(`[data-key=${key}] .value`)), /^–/, key);
      // Nothing known of the outputs yet: neither on nor off.
      for (const key of ['heating', 'fan_out', 'dosing_ec']) assert.equal(await textOf(page.locator(`.outputs [data-key=${key}] b`)), '–', key);
    }
    assert.equal(await page.locator('.readings.old').count(), state === 'up' ? 0 : 1);
    if (state === 'stale') await browser.screenshotBoth(page, 'dashboard-stale');
    await page.unroute('**/api/status/link');
  }
});

test('with the service telling the report age, a silenced board turns the dot grey and back', async () => {
  const link = await apiJson(enclosure, '/api/status/link');
  assert.ok('report_age_ms' in link, JSON.stringify(link));
  await page.goto(`${enclosure.url}/#/dashboard`);
  await page.locator('[data-link=up]').waitFor({ timeout: 20000 });
  await browser.screenshotBoth(page, 'dashboard');
  await enclosure.control('silence on');
  try {
    await page.locator('[data-link=stale]').waitFor({ timeout: 60000 });
    await waitForText(page.locator('[data-link]'), /No report from the climate board for \d+ s/);
    assert.equal(await page.locator('.readings.old').count(), 1);
  } finally {
    await enclosure.control('silence off');
  }
  await page.locator('[data-link=up]').waitFor({ timeout: 60000 });
});

test('a sensor error shows beside its reading until the board reports it again or it is dismissed', async () => {
  await page.goto(`${enclosure.url}/#/dashboard`);
  await page.locator('[data-link=up]').waitFor({ timeout: 20000 });
  const shown = (key) => page.locator(`[data-key=${key}] [data-sensor-error]`);
  assert.equal(await page.locator('[data-sensor-error]').count(), 0);

  // The board reports no temperature, then tells of the failed sensor.
  await enclosure.control('status temperature nan');
  await enclosure.control('messages 0x0002');
  await waitForText(shown('temperature'), 'Sensor error since');
  await waitForText(page.locator('[data-key=temperature] .value'), '–');
  assert.equal(await page.locator('[data-sensor-error]').count(), 1, 'beside the temperature only');
  assert.ok((await pageWidth(page)) <= 360);
  await browser.screenshotBoth(page, 'dashboard-sensor-error');
  // The sensor works again: the board reports the temperature, the error goes.
  await enclosure.control('status temperature 22.5');
  await waitForText(page.locator('[data-key=temperature] .value'), '22.5');
  await shown('temperature').waitFor({ state: 'detached' });
  await enclosure.control('status temperature auto');

  // A failure the board goes on reporting a number for stays until the grower dismisses it.
  await enclosure.control('messages 0x0008');
  await waitForText(shown('co2'), 'Sensor error since');
  await shown('co2').locator('button').click();
  await shown('co2').waitFor({ state: 'detached' });
  assert.deepEqual((await apiJson(enclosure, '/api/status/link')).sensor_errors, []);
  await page.reload();
  await page.locator('[data-link=up]').waitFor({ timeout: 20000 });
  assert.equal(await page.locator('[data-sensor-error]').count(), 0, 'dismissed at the box, not only on this page');
});

// Sends a list of timers to the box as the timer editor does.
async function setTimers(timers) {
  const answer = await fetch(`${enclosure.url}/api/settings/timers`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(timers),
  });
  assert.equal(answer.status, 200);
}

// [name, state, class] of each timer row of the dashboard.
const timerRows = () =>
  page.locator('section[aria-label=Timers] li').evaluateAll((rows) =>
    rows.map((row) => [row.querySelector('span').textContent, row.querySelector('b').textContent, row.className]));

test('the dashboard shows each timer on or off as the box switches it now, and follows a change', async () => {
  // On in every minute of the day and the night phase.
  const always = { periodic: true, enabled: true, day: true, night: true, period: 1, duration: 1, timepoints: [] };
  await setTimers([
    Object.assign({}, always, { name: 'Air pump' }),
    Object.assign({}, always, { name: 'Mister', enabled: false }),
    Object.assign({}, always, { name: 'Lamp', periodic: false }),
  ]);
  await page.goto(`${enclosure.url}/#/dashboard`);
  await page.reload();
  const expected = [['Air pump', 'On', 'on'], ['Mister', 'Off (disabled)', 'off'], ['Lamp', 'Off', 'off']];
  await waitFor(async () => JSON.stringify(await timerRows()) === JSON.stringify(expected), 10000, 'the three timers');
  await browser.screenshotBoth(page, 'dashboard-timers');

  // Changed elsewhere: the dashboard follows without a reload.
  await setTimers([
    Object.assign({}, always, { name: 'Air pump', enabled: false }),
    Object.assign({}, always, { name: 'Lamp' }),
  ]);
  const changed = [['Air pump', 'Off (disabled)', 'off'], ['Lamp', 'On', 'on']];
  await waitFor(async () => JSON.stringify(await timerRows()) === JSON.stringify(changed), 10000, 'the changed timers');

  await setTimers([]);
  await waitFor(async () => (await page.locator('section[aria-label=Timers]').count()) === 0, 10000, 'no timer section');
});

// [state text, class] of the dosing rows of the dashboard.
const dosingRows = () =>
  page.locator('.outputs li[data-key^=dosing]').evaluateAll((rows) =>
    Object.fromEntries(rows.map((row) => [row.getAttribute('data-key'), `${row.querySelector('b').textContent} (${row.className})`])));

test('a dosing state shows only while its rule is on in the settings', async () => {
  // The doser keeps its dosing state for its waiting time after a dose, also when its rule is
  // switched off meanwhile: stood in for by the status answer.
  await page.route('**/api/status', async (route) => {
    const answer = await route.fetch();
    const body = Object.assign(await answer.json(), { dosing_ec: 1, dosing_phup: 1, dosing_phdown: 0 });
    return route.fulfill({ status: 200, contentType: 'text/json', body: JSON.stringify(body) });
  });
  const setEcRule = async (on) => {
    const doser = await openSettings(page, enclosure.url, 'Nutrient doser');
    const rule = doser.locator('fieldset', { has: page.locator('legend', { hasText: 'Raise EC' }) });
    await rule.locator('input[type=checkbox]').setChecked(on);
    await doser.locator('button[name=save-doser]').click();
    await waitForText(doser.locator('.actions'), 'Saved.');
    assert.equal((await apiJson(enclosure, '/api/settings/doser')).ecup.enabled, on);
  };
  const cases = [
    [true, { dosing_ec: 'Dosed recently (on)', dosing_phup: 'Rule off (off)', dosing_phdown: 'Rule off (off)' }],
    [false, { dosing_ec: 'Rule off (off)', dosing_phup: 'Rule off (off)', dosing_phdown: 'Rule off (off)' }],
  ];
  try {
    for (const [on, expected] of cases) {
      await setEcRule(on);
      await page.goto(`${enclosure.url}/#/dashboard`);
      await page.locator('[data-link=up]').waitFor();
      await waitFor(async () => JSON.stringify(await dosingRows()) === JSON.stringify(expected), 10000,
        `dosing rows ${JSON.stringify(expected)}`).catch(async (error) => assert.fail(`${error.message}: ${JSON.stringify(await dosingRows())}`));
      if (!on) await browser.screenshotBoth(page, 'dashboard-dosing-rule-off');
    }
  } finally {
    await page.unroute('**/api/status');
  }
});

test('the fan mode is picked by name and a reaction speed reads in % per step', async () => {
  await page.goto(`${enclosure.url}/#/settings`);
  await page.reload();
  const card = await openSettings(page, enclosure.url, 'Climate control');
  const mode = card.locator('select[name="fan.mode"]');
  await mode.waitFor();
  assert.equal(await card.locator('input[name="fan.mode"]').count(), 0, 'no bare number for the mode');
  assert.deepEqual(await mode.locator('option').allTextContents(),
    ['Steady (day/night speed)', 'By temperature & humidity']);
  assert.equal(await mode.evaluate((select) => select.selectedOptions[0].textContent), 'By temperature & humidity');
  const speed = card.locator('input[name="lights.controlspeed"]');
  assert.equal(await speed.inputValue(), '0.98');
  assert.match(await textOf(card.locator('.field:has(input[name="lights.controlspeed"]) label')), /Reaction speed \(% per step\)/);
  // Every number of the form has its unit and reads without a long fraction.
  const numbers = await card.locator('.field:has(input[inputmode=decimal])').evaluateAll((fields) =>
    fields.map((field) => [field.querySelector('label').textContent, !!field.querySelector('.unit'), field.querySelector('input').value]));
  for (const [label, hasUnit, value] of numbers) {
    assert.ok(hasUnit, `${label} has no unit`);
    assert.match(value, /^-?\d+(\.\d{1,2})?$/, label);
  }

  await mode.selectOption({ label: 'Steady (day/night speed)' });
  await typeOver(speed, '2');
  await card.locator('button[name=save-controller]').click();
  await waitForText(card.locator('.actions'), 'Saved.');
  const stored = await apiJson(enclosure, '/api/settings/controller');
  assert.equal(stored.fan.mode, 0);
  assert.equal(stored.lights.controlspeed, Math.fround(0.02));
  assert.equal(stored.fan.controlspeed, 0.009765625, 'a field not typed in keeps its value');
  await browser.screenshotBoth(page, 'settings-fan-mode');

  await page.goto(`${enclosure.url}/#/diary`);
  await waitForText(page.locator('.page'), 'Fan › Fan control mode: By temperature & humidity → Steady (day/night speed)');
  await waitForText(page.locator('.page'), 'Lights › Reaction speed: 0.98 % per step → 2 % per step');
});

test('the service\'s reason is shown: a Telegram token that cannot connect leaves the bot off', async () => {
  const card = await openSettings(page, enclosure.url, 'Telegram');
  await card.locator('input[name=telegram-enabled]').check();
  await card.locator('input[name=telegram-token]').fill('123456:refused-token');
  await card.locator('button[name=save-telegram]').click();
  await waitForText(card.locator('.actions [role=alert]'), 'stays off');
  await waitForText(card.locator('.actions [role=alert]'), 'Unauthorized');
  assert.equal(await card.locator('input[name=telegram-enabled]').isChecked(), false);
  const bot = await apiJson(enclosure, '/api/network/telegram');
  assert.equal(bot.enabled, false);
  assert.equal(bot.status, 'offline');
});

test('the Telegram card counts the chats that wait for confirmation', async () => {
  await page.route('**/api/network/telegram', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const answer = await route.fetch();
    const body = Object.assign(await answer.json(), { unconfirmed: 2 });
    return route.fulfill({ status: 200, contentType: 'text/json', body: JSON.stringify(body) });
  });
  await page.reload();
  const card = await openSettings(page, enclosure.url, 'Telegram');
  await waitForText(card.locator('[data-unconfirmed]'), '2 chats wait for confirmation');
  assert.match(await textOf(card.locator('[data-unconfirmed]')), /\/messages CODE\s+once/);
  await page.unroute('**/api/network/telegram');
});

test('a refusal with a reason shows the reason, e.g. Tor while the login is off', async () => {
  const reason = 'Switch the login on first: over Tor anyone could change the box.';
  await page.route('**/api/network/tor/settings', (route) =>
    route.request().method() === 'POST'
      ? route.fulfill({ status: 400, contentType: 'text/json', body: JSON.stringify({ error: reason }) })
      : route.continue(),
  );
  const card = await openSettings(page, enclosure.url, 'Tor');
  await card.locator('input[type=checkbox]').click();
  await waitForText(card.locator('[role=alert]'), reason);
  await page.unroute('**/api/network/tor/settings');

  // The next outcome replaces the refusal: no "Cleared." beside an old refusal.
  await page.route('**/api/network/tor/clear', (route) => route.fulfill({ status: 200, contentType: 'text/json', body: '{}' }));
  await card.locator('button', { hasText: 'Forget the onion address' }).click();
  await card.locator('button[name=confirm]').click();
  await waitForText(card.locator('.done'), 'Cleared.');
  assert.ok(!(await textOf(card)).includes(reason), await textOf(card));
  await page.unroute('**/api/network/tor/clear');
});

test('a window that runs over midnight is refused with a way out', async () => {
  const card = await openSettings(page, enclosure.url, 'Timers');
  await card.locator('button[name=add-timer]').click();
  const timer = card.locator('[data-timer]').last();
  await timer.locator('input[type=radio]').last().check();
  await timer.locator('button', { hasText: 'Add window' }).click();
  const [on, off] = [timer.locator('input[type=time]').first(), timer.locator('input[type=time]').nth(1)];
  await on.fill('20:00');
  await off.fill('08:00');
  const posts = await postsDuring(page, '/api/settings/timers', async () => {
    await card.locator('button[name=save-timers]').click();
    await waitForText(card.locator('.actions [role=alert]'), 'would never switch');
  });
  assert.deepEqual(posts, []);
  await waitForText(card.locator('.actions [role=alert]'), '00:00 – 08:00');
});

test('long texts wrap at phone width; the header caps the name and falls back to "Veltrano"', async () => {
  const system = await apiJson(enclosure, '/api/settings/system');
  const setName = (name, description) =>
    fetch(`${enclosure.url}/api/settings/system`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, description, advanced_mode: system.advanced_mode, configured: system.configured, webcamrotation: system.webcamrotation }),
    });
  await setName('N'.repeat(1800), 'D'.repeat(1800));
  await page.goto(`${enclosure.url}/#/diary`);
  await page.reload();
  await waitForText(page.locator('[data-name]'), 'NNNN');
  await page.locator('textarea[name=diary-note]').fill(`Leaves ${'x'.repeat(600)} curl`);
  await page.locator('button[name=add-note]').click();
  await waitForText(page.locator('.diary-entry[data-type=message]'), 'curl');
  assert.ok((await pageWidth(page)) <= 360, `page width ${await pageWidth(page)}`);
  const header = await page.locator('header.top').boundingBox();
  assert.ok(header.height < 160, `header height ${header.height}`);
  assert.ok((await textOf(page.locator('[data-name]'))).length <= 60);
  assert.ok((await pageWidth(page)) <= 360, 'the long name and description wrap or are cut');
  await browser.screenshotBoth(page, 'diary-long-texts');

  await setName('', '');
  await page.reload();
  await waitForText(page.locator('[data-name]'), 'Veltrano');
  await setName(system.name, system.description);
});

test('a failed update shows the failure alone, with no green note beside it', async () => {
  await page.goto(`${enclosure.url}/#/maintenance`);
  const section = page.locator('section[aria-label="Software update"]');
  // The box's check refuses this image.
  await section.locator('#update-file').setInputFiles({ name: 'broken.swu', mimeType: 'application/octet-stream', buffer: Buffer.from('check=fail\n') });
  await section.locator('button[name=start-update]').click();
  await section.locator('.update-progress[data-state=error]').waitFor({ timeout: 60000 });
  await waitForText(section.locator('.update-progress'), 'The update failed');
  await waitForText(section.locator('[role=alert]'), 'could not install this image');
  assert.equal(await section.locator('.done').count(), 0, 'no success note');
  assert.equal(await section.locator('progress').count(), 0, 'no progress of an update that stopped');
  assert.ok(!/Uploaded|\d+ ?%/.test(await textOf(section)), await textOf(section));
  await browser.screenshotBoth(page, 'update-failed');
});

test('a Wi-Fi change the box rolls back shows the rollback alone, no "Switching…"', async () => {
  // A page of its own, whose clock the test runs past the verification time.
  const own = await browser.context.newPage();
  try {
    await own.clock.install();
    const json = (body) => ({ status: 200, contentType: 'text/json', body: JSON.stringify(body) });
    // The box stays on its own access point: the new network never comes up.
    await own.route('**/api/network/mode', (route) =>
      route.fulfill(route.request().method() === 'POST' ? json({}) : json({ mode: 'default', ssid: 'Veltrano', password: '' })));
    await own.route('**/api/network/status', (route) => route.fulfill(json({ ssid: 'Veltrano', ip: '192.168.4.1', subnet: '255.255.255.0' })));
    const card = await openSettings(own, enclosure.url, 'Wi-Fi');
    await card.locator('input[name=wifi-mode]').last().check();
    await card.locator('input[name=wifi-ssid]').fill('Neighbours');
    await card.locator('input[name=wifi-password]').fill('not their password');
    await card.locator('button[name=wifi-connect]').click();
    await waitForText(card.locator('.progress-note'), 'Verifying the connection to Neighbours');
    await own.clock.runFor(80000);
    await waitForText(card.locator('[role=alert]'), 'went back to the previous network');
    assert.equal(await card.locator('.progress-note').count(), 0);
    assert.equal(await card.locator('.done').count(), 0, 'no success note');
    assert.ok(!(await textOf(card)).includes('Switching'), await textOf(card));
  } finally {
    await own.close();
  }
});
