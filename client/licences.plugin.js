// Builds the licence list from the packages the page ships (production dependencies in the lock file).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const ID = 'virtual:licence-list';

function pageEntries(root) {
  const lock = JSON.parse(readFileSync(join(root, 'package-lock.json'), 'utf8'));
  const out = [];
  for (const [path, meta] of Object.entries(lock.packages ?? {})) {
    if (!path.startsWith('node_modules/') || meta.dev || meta.optional) continue;
    const pkg = JSON.parse(readFileSync(join(root, path, 'package.json'), 'utf8'));
    const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
    const url = (pkg.homepage ?? repo ?? `https://www.npmjs.com/package/${pkg.name}`).replace(/^git\+/, '').replace(/\.git$/, '');
    out.push({ name: pkg.name, version: pkg.version, license: String(pkg.license ?? 'UNKNOWN'), url });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

export default function licenceList(root) {
  return {
    name: 'licence-list',
    resolveId: (id) => (id === ID ? '\0' + ID : null),
    load(id) {
      if (id !== '\0' + ID) return null;
      const native = JSON.parse(readFileSync(join(root, 'licences.native.json'), 'utf8'));
      return `export default ${JSON.stringify({ native, page: pageEntries(root) })};`;
    },
  };
}
