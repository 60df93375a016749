// An icon by "set:name", as tall as the surrounding text. With a label it is an image with that
// name and tooltip; without one it is decoration and hidden from assistive technology.
// A plain function, not a component instance of its own: a list of hundreds of sessions shows a few
// icons in every row. The icon is drawn in the component's style mode, one element masked by the
// icon's image, rather than as inline SVG markup, which is parsed anew for every icon and adds its
// shapes to every restyle of the page; that element carries the label itself.
import { h } from 'vue'
import { Icon } from '@iconify/vue/offline'

/**
 * @param {{name: string, spin?: boolean, label?: string}} props
 */
export default function AppIcon(props) {
  const label = props.label || undefined
  return h(Icon, {
    icon: props.name,
    mode: 'style',
    width: '1em',
    height: '1em',
    class: ['shrink-0 align-[-0.125em]', { 'eb-spin': props.spin }],
    role: label ? 'img' : undefined,
    'aria-label': label,
    title: label,
    'aria-hidden': label ? 'false' : 'true',
  })
}

AppIcon.props = {
  name: { type: String, required: true },
  spin: { type: Boolean, default: false },
  label: { type: String, default: '' },
}
