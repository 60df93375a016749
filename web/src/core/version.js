// Version comparison for the update notices.

function parts(v) {
  return String(v ?? '').replace(/^v/, '').split(/[.+-]/)
}

/**
 * Compares two version texts: a leading "v" dropped, split at ".", "+" and "-", parts compared as
 * integers from the left with a missing part counting as 0; when any part is not a number the two
 * texts are compared as text. Returns a negative number, 0 or a positive number.
 * @param {string} a
 * @param {string} b
 * @returns {number}
 */
export function compareVersions(a, b) {
  const pa = parts(a)
  const pb = parts(b)
  const numeric = (p) => /^\d+$/.test(p)
  if (![...pa, ...pb].every(numeric)) {
    const x = String(a ?? '')
    const y = String(b ?? '')
    return x < y ? -1 : x > y ? 1 : 0
  }
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = Number(pa[i] ?? 0) - Number(pb[i] ?? 0)
    if (d !== 0) return d
  }
  return 0
}
