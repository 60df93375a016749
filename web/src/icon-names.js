// Every icon the app may show, by set. The build copies exactly these out of the offline icon
// sets (see vite.config.js); an icon name that is not listed here renders nothing.
export const iconNames = {
  logos: ['claude-code', 'codex', 'codex-dark'],
  lucide: [
    'activity', 'ban', 'check', 'chevron-down', 'chevron-right', 'chevron-up', 'circle-alert',
    'circle-check', 'circle-dashed', 'circle-x', 'clock', 'copy', 'download', 'ellipsis-vertical',
    'external-link', 'eye', 'file-json', 'flame', 'folder', 'folder-open', 'heart-pulse', 'hourglass',
    'infinity', 'info', 'layout-grid', 'layout-list', 'lightbulb', 'loader-circle', 'lock', 'menu',
    'monitor', 'moon', 'pause', 'pin', 'pin-off', 'play', 'plus', 'power', 'receipt', 'refresh-cw',
    'rows-3', 'search', 'send', 'settings', 'snowflake', 'sun', 'terminal', 'triangle-alert', 'undo-2',
    'wifi-off', 'x',
  ],
}
