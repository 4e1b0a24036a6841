// Small waits on what the page shows, each bounded.
import { waitFor } from './enclosure.mjs';

export async function textOf(locator) {
  return (await locator.count()) > 0 ? (await locator.first().textContent()) || '' : '';
}

export function waitForText(locator, pattern, timeoutMs = 20000) {
  const matches = (text) => (pattern instanceof RegExp ? pattern.test(text) : text.includes(pattern));
  return waitFor(async () => matches(await textOf(locator)), timeoutMs, `text ${pattern}`);
}

// Opens a settings card by its title; its form loads when opened.
export async function openSettings(page, url, title) {
  if (!page.url().includes('#/settings')) await page.goto(`${url}/#/settings`);
  const card = page.locator('details.card', { has: page.locator('summary', { hasText: title }) });
  if (!(await card.evaluate((element) => element.open))) await card.locator('summary').click();
  return card;
}

export async function apiJson(enclosure, path, token) {
  const answer = await fetch(`${enclosure.url}${path}`, { headers: token ? { 'x-access-token': token } : {} });
  if (!answer.ok) throw new Error(`${path} answered ${answer.status}`);
  return answer.json();
}

// Phone width: nothing on the page may need sideways scrolling.
export async function pageWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth);
}

// Selects what the field holds and types `keys` over it, key by key, as a grower would.
export async function typeOver(field, keys) {
  await field.click();
  await field.page().keyboard.press('Control+A');
  await field.page().keyboard.type(keys);
}

// The bodies of the page's POSTs to `path` while `action` runs.
export async function postsDuring(page, path, action) {
  const bodies = [];
  const seen = (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === path) bodies.push(request.postDataJSON());
  };
  page.on('request', seen);
  try {
    await action();
  } finally {
    page.off('request', seen);
  }
  return bodies;
}

// Sends `body` to the box as JSON, as another device would; fails unless the box takes it.
export async function postJson(enclosure, path, body, token) {
  const headers = Object.assign({ 'Content-Type': 'application/json' }, token ? { 'x-access-token': token } : {});
  const answer = await fetch(`${enclosure.url}${path}`, { method: 'POST', headers, body: JSON.stringify(body) });
  if (!answer.ok) throw new Error(`${path} answered ${answer.status}: ${await answer.text()}`);
  return answer.text();
}
