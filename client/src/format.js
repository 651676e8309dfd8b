// 123456789 -> "123 456 789"; anything not made of four or more digits stays as it is.
export function groupId(id) {
  const text = typeof id === 'number' ? String(id) : id;
  if (typeof text !== 'string' || !/^[0-9]{4,}$/.test(text)) return text;
  return text.replace(/\B(?=(\d{3})+$)/g, ' ');
}

const pad2 = (n) => String(n).padStart(2, '0');

// Session clock: at least two digits for minutes and seconds.
export function clockMmSs(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${pad2(Math.floor(total / 60))}:${pad2(total % 60)}`;
}

// Help-request wait: bare minutes, two-digit seconds.
export function clockMSs(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${pad2(total % 60)}`;
}

export const stripSpaces = (s) => s.replace(/\s/g, '');
