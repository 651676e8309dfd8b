export function routeOf(hash) {
  if (hash === '#viewer') return 'viewer';
  if (hash === '#cm') return 'cm';
  return 'main';
}
