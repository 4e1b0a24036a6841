// Debian's Chromium, headless, driven through playwright-core: no browser is downloaded.
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { project, startEnclosure } from './enclosure.mjs';

export const artifacts = resolve(project, process.env.VT_WEB_ARTIFACTS || 'build/web-artifacts');

// extraArgs: more Chromium switches, e.g. a host resolver rule that names the box.
export async function openBrowser(extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'vt-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VT_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 360, height: 780 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs,
    ],
  });
  return {
    context,
    async page() {
      const page = context.pages()[0] || (await context.newPage());
      page.setDefaultTimeout(20000);
      return page;
    },
    // What a phone shows: the viewport, with the tab bar where it stays.
    async screenshot(page, name) {
      mkdirSync(artifacts, { recursive: true });
      const file = join(artifacts, name);
      await page.screenshot({ path: file });
      return file;
    },
    // The same page at phone width (360 px) and desktop width (1366 px), whole, as name-360.png
    // and name-1366.png; the viewport is phone width again afterwards.
    async screenshotBoth(page, name) {
      mkdirSync(artifacts, { recursive: true });
      for (const [width, height] of [[1366, 768], [360, 780]]) {
        await page.setViewportSize({ width, height });
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(artifacts, `${name}-${width}.png`), fullPage: true });
      }
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One test file's enclosure and browser with its page; closeAll ends what was started.
export async function openAll() {
  const enclosure = await startEnclosure();
  const browser = await openBrowser();
  return { enclosure, browser, page: await browser.page() };
}

export async function closeAll({ enclosure, browser } = {}) {
  if (browser) await browser.close();
  if (enclosure) await enclosure.stop();
}

// The test file's enclosure, browser and page, opened before its first test (and handed to
// onOpen) and closed after its last.
export function openForFile(onOpen) {
  let opened;
  before(async () => onOpen((opened = await openAll())));
  after(() => closeAll(opened));
}
