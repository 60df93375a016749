// The demo backend behind "?mock": answers the API's requests and emits its events in the page.
import { ApiError } from '../main.js'

/**
 * A transport with the real one's `request` and `subscribe`, backed by demo data in the page.
 * @param {object} [options] from the page's query string by default
 */
export function mockTransport(options = {}) {
  void options
  return {
    async request(method, path) {
      throw new ApiError(`mock: no route for ${method} ${path}`, 404)
    },
    subscribe(onEvent, onLink) {
      onLink('connecting')
      return () => {}
    },
  }
}
