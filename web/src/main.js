// The app's entry: registers the offline icons, applies the theme, mounts the root view over
// the start-up loader and starts the data (full load, then the event stream).
import { createApp } from 'vue'
import { addCollection } from '@iconify/vue'
import iconSets from 'virtual:eb-icons'
import './theme/theme.css'
import { startTheme } from './theme/theme.js'
import App from './App.vue'
import { router } from './router.js'
import { start } from './core/store.js'
import { startClock } from './core/rows.js'

for (const set of iconSets) addCollection(set)
startTheme()
startClock()
createApp(App).use(router).mount('#app')
start()

// The demo backend's module imports the app's error class from here, so that its failures are
// the same ApiError that the real client throws.
export { ApiError } from './core/api.js'
