// Unique names for form controls of components that can be shown more than once at a time.
let seq = 0

/**
 * @param {string} prefix
 * @returns {string}
 */
export function uid(prefix) {
  return `${prefix}-${++seq}`
}
