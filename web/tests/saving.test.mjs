// What a save sends and what it holds back, in headless Chromium at phone width against the
// simulated enclosure: the doser's rest between doses, a change made on the box from another
// device meanwhile, unsaved values marked and asked about before they are dropped, the login
// switched off from a name the box would then refuse, a reboot followed until the box is back, and
// the mail form without a switch that does nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './support/enclosure.mjs';
import { openBrowser, openForFile } from './support/browser.mjs';
import { apiJson, openSettings, postJson, postsDuring, textOf, typeOver, waitForText } from './support/page.mjs';

let enclosure;
let browser;
let page;
openForFile((opened) => ({ enclosure, browser, page } = opened));

const CONTROLLER = '/api/settings/controller';

// Another device saves the climate-control record with one value changed, as the page does.
async function changeOnBox(group, phase, key, value) {
  const record = await apiJson(enclosure, CONTROLLER);
  record[group][phase][key] = value;
  await postJson(enclosure, CONTROLLER, Object.assign(record, { timestamp: String(Date.now()) }));
}

// The climate-control card with its heater's day switch-off point and the lights' maximum, once
// the form shows what the box holds.
async function controllerForm() {
  const card = await openSettings(page, enclosure.url, 'Climate control');
  const box = await apiJson(enclosure, CONTROLLER);
  const heaterOff = card.locator('input[name="heater.day.off"]');
  const lightsMax = card.locator('input[name="lights.max"]');
  await waitFor(async () => Number(await heaterOff.inputValue()) === box.heater.day.off, 10000, 'the form to show the box values');
  return { card, heaterOff, lightsMax, box };
}

const save = (card) => card.locator('button[name=save-controller]').click();

// What the card's title adds to its name: " unsaved changes" while the card holds one.
const titleNote = (card) => card.locator('summary').evaluate((summary) => getComputedStyle(summary, '::after').content);
const SAYS_UNSAVED = '" unsaved changes"';

test('the doser refuses a spacing below 5 minutes with its reason and sends nothing until it is corrected', async () => {
  const doser = await openSettings(page, enclosure.url, 'Nutrient doser');
  const field = doser.getByLabel('Minimum time between doses');
  await waitFor(async () => (await field.inputValue()) === '30', 10000, 'the default spacing of 30 minutes');
  for (const keys of ['0', '1', '4,5']) {
    await typeOver(field, keys);
    await waitForText(doser.locator('.field-error'), 'from 5 to 1440: the probe needs time after mixing');
    const posts = await postsDuring(page, '/api/settings/doser', async () => {
      await doser.locator('button[name=save-doser]').click();
      await waitForText(doser.locator('.actions [role=alert]'), 'Minimum time between doses');
    });
    assert.deepEqual(posts, [], keys);
  }
  assert.equal((await apiJson(enclosure, '/api/settings/doser')).interval, 30);

  await typeOver(field, '5');
  assert.equal(await doser.locator('.field-error').count(), 0);
  const [sent] = await postsDuring(page, '/api/settings/doser', async () => {
    await doser.locator('button[name=save-doser]').click();
    await waitForText(doser.locator('.actions .done'), 'Saved.');
  });
  assert.equal(sent.interval, 5);
  assert.equal((await apiJson(enclosure, '/api/settings/doser')).interval, 5);
});

test('a save is held back when its section changed on the box meanwhile, and the grower chooses', async () => {
  const { card, heaterOff, lightsMax, box } = await controllerForm();
  const loadedOff = box.heater.day.off;
  const loadedMax = box.lights.max;

  // The laptop saves the heater's switch-off point; the phone, not reloaded, changes the lights.
  await changeOnBox('heater', 'day', 'off', loadedOff + 2);
  await typeOver(lightsMax, '90');
  const held = await postsDuring(page, CONTROLLER, async () => {
    await save(card);
    await card.locator('[data-conflict]').waitFor();
  });
  assert.deepEqual(held, [], 'nothing is sent');
  await waitForText(card.locator('.actions [role=alert]'), 'Nothing was sent');
  assert.match(await textOf(card.locator('[data-conflict] li')), new RegExp(`Heater › Day › Switch off at: ${loadedOff + 2} on the box, ${loadedOff} when loaded`));
  await card.locator('[data-conflict]').scrollIntoViewIfNeeded();
  await browser.screenshot(page, 'save-conflict-360.png');
  let stored = await apiJson(enclosure, CONTROLLER);
  assert.deepEqual([stored.heater.day.off, stored.lights.max], [loadedOff + 2, loadedMax], 'the other change is kept');

  // Taking the box's values: the form shows the other change, the phone's own edit goes.
  await card.locator('button[name=take-box-values]').click();
  await waitFor(async () => Number(await heaterOff.inputValue()) === loadedOff + 2, 5000, 'the box value in the form');
  assert.equal(Number(await lightsMax.inputValue()), loadedMax);
  await typeOver(lightsMax, '90');
  await save(card);
  await waitForText(card.locator('.actions .done'), 'Saved.');
  stored = await apiJson(enclosure, CONTROLLER);
  assert.deepEqual([stored.heater.day.off, stored.lights.max], [loadedOff + 2, 90], 'both changes are kept');

  // Keeping their own values is a second, explicit save over the box's.
  await changeOnBox('heater', 'day', 'off', loadedOff + 3);
  await typeOver(lightsMax, '80');
  await save(card);
  await card.locator('[data-conflict]').waitFor();
  assert.equal((await apiJson(enclosure, CONTROLLER)).heater.day.off, loadedOff + 3);
  await card.locator('button[name=keep-own-values]').click();
  await waitForText(card.locator('.actions .done'), 'Saved.');
  stored = await apiJson(enclosure, CONTROLLER);
  assert.deepEqual([stored.heater.day.off, stored.lights.max], [loadedOff + 2, 80], 'the grower chose their own values');
});

test('a section without unsaved changes shows what the box holds each time it is shown', async () => {
  const { card, heaterOff, box } = await controllerForm();
  await changeOnBox('heater', 'day', 'off', box.heater.day.off + 1);
  // Closed and opened again.
  await card.locator('summary').click();
  await card.locator('summary').click();
  await waitFor(async () => Number(await heaterOff.inputValue()) === box.heater.day.off + 1, 10000, 'the value changed on the box');
  // Another page and back.
  await changeOnBox('heater', 'day', 'off', box.heater.day.off);
  await page.locator('nav a', { hasText: 'Status' }).click();
  await page.locator('nav a', { hasText: 'Settings' }).click();
  const again = await controllerForm();
  assert.equal(Number(await again.heaterOff.inputValue()), box.heater.day.off);
});

test('an unsaved value is marked, its section says so, and leaving or reloading the page asks first', async () => {
  const { card, heaterOff, box } = await controllerForm();
  const field = card.locator('.field:has(input[name="heater.day.off"])');
  const typed = box.heater.day.off + 3;
  await typeOver(heaterOff, String(typed));
  await waitForText(field.locator('[data-unsaved]'), 'not saved');
  await waitFor(async () => (await titleNote(card)) === SAYS_UNSAVED, 5000, 'the card to say it holds unsaved changes');
  assert.equal(await card.locator('[data-unsaved]').count(), 1, 'only the changed field is marked');
  // Closed, the card still says so.
  await card.locator('summary').click();
  assert.equal(await titleNote(card), SAYS_UNSAVED);
  await card.locator('summary').click();

  // Every question the page asks, answered with `staying` (dismissed) or not.
  const dialogs = [];
  let staying = true;
  const ask = (dialog) => {
    dialogs.push(dialog.type());
    return staying ? dialog.dismiss() : dialog.accept();
  };
  page.on('dialog', ask);
  try {
    // Another page of the app: asked, and staying is possible.
    await page.locator('nav a', { hasText: 'Status' }).click();
    await waitFor(() => dialogs.length === 1, 5000, 'the question before leaving');
    assert.deepEqual(dialogs, ['confirm']);
    assert.match(page.url(), /#\/settings$/);
    staying = false;
    await page.locator('nav a', { hasText: 'Status' }).click();
    await waitFor(() => page.url().endsWith('#/dashboard'), 5000, 'the status page');
    await page.locator('nav a', { hasText: 'Settings' }).click();
    const back = await openSettings(page, enclosure.url, 'Climate control');
    assert.equal(Number(await back.locator('input[name="heater.day.off"]').inputValue()), typed, 'the draft is kept');
    await waitForText(back.locator('.field:has(input[name="heater.day.off"]) [data-unsaved]'), 'not saved');
    assert.deepEqual(dialogs, ['confirm', 'confirm'], 'coming back asks nothing');

    // A reload asks first.
    await page.reload();
    assert.deepEqual(dialogs, ['confirm', 'confirm', 'beforeunload']);
    const reloaded = await controllerForm();
    assert.equal(await reloaded.card.locator('[data-unsaved]').count(), 0, 'the draft went with the reload');
    assert.notEqual(await titleNote(reloaded.card), SAYS_UNSAVED);

    // Saved, nothing is marked and a reload asks nothing.
    await typeOver(reloaded.heaterOff, String(typed));
    await save(reloaded.card);
    await waitForText(reloaded.card.locator('.actions .done'), 'Saved.');
    assert.equal(await reloaded.card.locator('[data-unsaved]').count(), 0);
    assert.notEqual(await titleNote(reloaded.card), SAYS_UNSAVED);
    await page.reload();
    await controllerForm();
    assert.equal(dialogs.length, 3, 'no question after the save');
  } finally {
    page.off('dialog', ask);
  }
  await changeOnBox('heater', 'day', 'off', box.heater.day.off);
});

const GROWER = { user: 'grower', password: 'leafy greens 42' };

async function boxToken() {
  const answer = await fetch(`${enclosure.url}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(GROWER),
  });
  return (await answer.json()).token;
}

// Logs in on `where` and switches the login off in its Login card.
async function switchLoginOff(where, url) {
  // A fresh load: the box now asks for the login.
  await where.goto('about:blank');
  await where.goto(`${url}/#/settings`);
  const form = where.locator('form[name=login]');
  await form.locator('input[name=user]').fill(GROWER.user);
  await form.locator('input[name=password]').fill(GROWER.password);
  await form.locator('button[name=login]').click();
  const card = await openSettings(where, url, 'Login');
  await card.locator('input[name=security-enabled]').waitFor();
  await card.locator('input[name=security-enabled]').uncheck();
  return card;
}

test('switching the login off from a name the box would then refuse is not sent, and says where to do it', async () => {
  await postJson(enclosure, '/api/settings/security', Object.assign({ enabled: true }, GROWER));
  const port = new URL(enclosure.url).port;
  const named = await openBrowser(['--host-resolver-rules=MAP growbox.lan 127.0.0.1']);
  try {
    const namedPage = await named.page();
    const card = await switchLoginOff(namedPage, `http://growbox.lan:${port}`);
    const posts = await postsDuring(namedPage, '/api/settings/security', async () => {
      await card.locator('button[name=save-security]').click();
      await waitForText(card.locator('.actions [role=alert]'), 'Nothing was sent');
    });
    assert.deepEqual(posts, []);
    const reason = await textOf(card.locator('.actions [role=alert]'));
    assert.match(reason, /would not answer to "growbox\.lan"/);
    const { ip } = await apiJson(enclosure, '/api/network/status', await boxToken());
    assert.ok(reason.includes(`http://${ip}:${port}/`), reason);
    await card.locator('.actions [role=alert]').scrollIntoViewIfNeeded();
    await named.screenshot(namedPage, 'login-off-by-name-360.png');
    assert.equal((await apiJson(enclosure, '/api/settings/security', await boxToken())).enabled, true);
  } finally {
    await named.close();
  }

  // From the box's address it works as before.
  const card = await switchLoginOff(page, enclosure.url);
  await card.locator('button[name=save-security]').click();
  await waitForText(card.locator('.actions .done'), 'Saved.');
  assert.equal((await apiJson(enclosure, '/api/settings/security')).enabled, false);
});

test('"Rebooting…" ends with the box back once the service answers again', async () => {
  await page.goto(`${enclosure.url}/#/maintenance`);
  const power = page.locator('section[aria-label="Restart and reset"]');
  await power.locator('button[name=reboot]').click();
  await power.locator('button[name=confirm]').click();
  await waitForText(power.locator('.done'), 'Rebooting…');
  await waitFor(() => /^reboot/m.test(enclosure.toolsLog()), 20000, 'the reboot stand-in');

  // The box goes away as a rebooting box does; the page notices before it comes back.
  const away = page.waitForEvent('requestfailed', (request) => new URL(request.url()).pathname === '/api/version');
  await enclosure.stopService();
  await away;
  await enclosure.startService();
  await waitForText(power.locator('.done'), 'The box is back.', 30000);
  assert.doesNotMatch(await textOf(power), /Rebooting…/);
});

test('mail offers no switch for new messages, keeps its stored value on a save, and says an interval of 0 means never', async () => {
  const EMAIL = '/api/settings/email';
  // Mail on (to a port where nothing listens), with the switch stored on.
  const stored = await apiJson(enclosure, EMAIL);
  const on = { enabled: true, host: '127.0.0.1', port: 9, sender_mail: 'box@example.org', receiver_mail: 'grower@example.org' };
  await postJson(enclosure, EMAIL, Object.assign({}, stored, on, { encryption: '0', notifications: true }));
  const card = await openSettings(page, enclosure.url, 'Mail');
  const interval = card.getByLabel('Status mail every');
  await interval.waitFor();
  assert.match(await textOf(card.locator('label', { hasText: 'Status mail every' })), /0 = never/);
  assert.equal(await card.getByText('new messages').count(), 0, 'no switch that does nothing');
  const [sent] = await postsDuring(page, EMAIL, async () => {
    await card.locator('button[name=save-mail]').click();
    await waitForText(card.locator('.actions .done'), 'Saved.');
  });
  assert.equal(sent.notifications, true);
  assert.equal((await apiJson(enclosure, EMAIL)).notifications, true);
  await postJson(enclosure, EMAIL, Object.assign({}, stored, { encryption: String(stored.encryption) }));
});
