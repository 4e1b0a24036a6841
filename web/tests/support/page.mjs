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
