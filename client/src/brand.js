export const DEFAULT_NAME = 'Pellam-Tarnovel';

export const CONTACT_KINDS = {
  phone: { label: 'Telefono', tone: 'emerald' },
  email: { label: 'Email', tone: 'sky' },
  web: { label: 'Sito', tone: 'violet' },
  whatsapp: { label: 'WhatsApp', tone: 'emerald' },
  hours: { label: 'Orari', tone: 'amber' },
  note: { label: 'Nota', tone: 'primary' },
};

export const contactKind = (kind) => (Object.hasOwn(CONTACT_KINDS, kind) ? kind : 'note');

export function defaultBrand() {
  return { name: DEFAULT_NAME, logo: null, contacts: [], color: null, assistance: false, outgoing: true };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Each field is judged alone: an invalid one keeps its default.
export function parseBrand(r) {
  const b = defaultBrand();
  if (!isObject(r)) return b;
  b.assistance = r.assistance === true;
  b.outgoing = r.outgoing !== false;
  if (typeof r.name === 'string' && r.name.trim() !== '') b.name = r.name.trim();
  if (typeof r.logo === 'string' && r.logo.startsWith('data:image/')) b.logo = r.logo;
  if (Array.isArray(r.contacts)) {
    b.contacts = r.contacts
      .filter((c) => isObject(c) && typeof c.value === 'string' && c.value.trim() !== '')
      .slice(0, 4)
      .map((c) => ({ kind: contactKind(c.kind), value: c.value }));
  }
  if (typeof r.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(r.color)) b.color = r.color;
  return b;
}

// WCAG 2 relative luminance decides dark or white text on the brand colour.
export function textColourOn(hex) {
  const channel = (i) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const l = 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
  return l > 0.4 ? '#111111' : '#ffffff';
}

export function brandColourRule(hex) {
  return (
    ':root, .dark, [data-palette] {' +
    ` --primary: ${hex} !important; --ring: ${hex} !important;` +
    ` --primary-foreground: ${textColourOn(hex)} !important; }`
  );
}

// Only a colour that passed parseBrand's #rrggbb check reaches the style sheet.
export function applyBrandColour(brand, doc = document) {
  if (!brand.color) return;
  const style = doc.createElement('style');
  style.textContent = brandColourRule(brand.color);
  doc.head.appendChild(style);
}
