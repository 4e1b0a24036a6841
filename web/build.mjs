// Builds the web interface into one directory (default ../res/static): index.html, app.js and
// app.css, minified. The output depends only on the sources and the locked packages, so that
// a rebuild can be compared byte for byte with what is committed.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, '..', 'res', 'static'));

mkdirSync(out, { recursive: true });
for (const name of readdirSync(out)) rmSync(join(out, name), { recursive: true, force: true });

await build({
  entryPoints: { app: join(here, 'src', 'main.js') },
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2020',
  outdir: out,
  legalComments: 'none',
  logLevel: 'warning',
  charset: 'utf8',
});
copyFileSync(join(here, 'src', 'index.html'), join(out, 'index.html'));
