// An icon by "set:name", as tall as the surrounding text. With a label it is an image with that
// name and tooltip; without one it is decoration and hidden from assistive technology.
// The drawing comes from the icon's class in the style sheet, made at build time from the offline
// icon sets: the element is all there is to it. A plain function, not a component instance: a list
// of hundreds of sessions shows a few icons in every row.
import { h } from 'vue'
import { iconClass } from '../icon-names.js'

/**
 * @param {{name: string, spin?: boolean, label?: string}} props
 */
export default function AppIcon(props) {
  const label = props.label || undefined
  return h('span', {
    class: ['inline-block h-[1em] w-[1em] shrink-0 align-[-0.125em]', iconClass(props.name), { 'eb-spin': props.spin }],
    role: label ? 'img' : undefined,
    'aria-label': label,
    title: label,
    'aria-hidden': label ? undefined : 'true',
  })
}

AppIcon.props = {
  name: { type: String, required: true },
  spin: { type: Boolean, default: false },
  label: { type: String, default: '' },
}
