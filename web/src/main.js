// The app's entry: registers the offline icons, applies the theme, starts the data (full load,
// then the event stream) and mounts the root view over the start-up loader.
import { createApp } from 'vue'
import { addCollection } from '@iconify/vue/offline'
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
// The data's requests go out first, so that they are under way while the first view renders.
start()
createApp(App).use(router).mount('#app')
