// Builds the web interface into one directory (default ../res/static): index.html, app.js and
// app.css, minified. The output depends only on the sources and the locked packages, so that
// a rebuild can be compared byte for byte with what is committed.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, '..', 'res', 'static'));

mkdirSync(out, { recursive: true });
for (const name of readdirSync(out)) rmSync(join(out, name), { recursive: true, force: true });

// The page's html templates are indented like the code around them. That indentation, and a
// line break between a tag or a value and the next, mean nothing on the page (htm drops
// whitespace with a line break at either end of a text, the browser collapses the rest) but
// would be shipped to every phone: they are left out of our sources. (Nowhere else in our code
// does a line end in > or } and the next begin with < or ${.)
const ownSources = new RegExp(`^${join(here, 'src').replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}.*\\.js$`);
const unindent = {
  name: 'unindent',
  setup(builder) {
    builder.onLoad({ filter: ownSources }, (args) => ({
      contents: readFileSync(args.path, 'utf8')
        .replace(/\n[ \t]+/g, '\n')
        .replace(/([>}])\n(<|\$\{)/g, '$1$2'),
      loader: 'js',
    }));
  },
};

await build({
  plugins: [unindent],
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
