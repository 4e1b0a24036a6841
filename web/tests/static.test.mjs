// What the box serves as its web interface: small enough for a slow link once gzipped, and
// nothing fetched from elsewhere (the box may have no internet).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { project } from './support/enclosure.mjs';

const staticDir = join(project, 'res', 'static');
const files = readdirSync(staticDir).map((name) => ({ name, bytes: readFileSync(join(staticDir, name)) }));

test('the whole interface gzips under 52 KB', () => {
  const gzipped = files.reduce((sum, file) => sum + gzipSync(file.bytes, { level: 9 }).length, 0);
  assert.ok(gzipped < 52 * 1024, `${gzipped} bytes gzipped`);
});

test('the interface loads nothing from another host', () => {
  // XML namespace names are identifiers, not addresses that are fetched.
  const namespaces = /^http:\/\/www\.w3\.org\//;
  for (const file of files) {
    const addresses = file.bytes.toString('utf8').match(/(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}[^\s"'`)]*/gi) || [];
    assert.deepEqual(addresses.filter((address) => !namespaces.test(address)), [], file.name);
  }
});
