// The change description the box records in the diary when settings change: nested objects
// whose leaves are {old, new} pairs.

// "a.b: old → new" lines of a recorded change description.
export function changeLines(data, prefix = '') {
  if (!data || typeof data !== 'object') return [];
  return Object.keys(data).flatMap((key) => {
    const value = data[key];
    const path = prefix ? `${prefix}.${key}` : key;
    if (value && typeof value === 'object' && 'new' in value && 'old' in value && Object.keys(value).length === 2) {
      return [`${path}: ${JSON.stringify(value.old)} → ${JSON.stringify(value.new)}`];
    }
    return changeLines(value, path);
  });
}
