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

// What the connect road dials directly, with no rendezvous server: an IP address
// (IPv4 with an optional port, IPv6 bare or bracketed with a port) or a host name
// with at least one dot and a port. The same rules as the program's own.
const IPV4_PART = '(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)';
const IPV4 = new RegExp(`^${IPV4_PART}\\.${IPV4_PART}\\.${IPV4_PART}\\.${IPV4_PART}(:\\d+)?$`);
const IPV6 = /^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$/;
const INNER_LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
const FINAL_LABEL = /^[A-Za-z][A-Za-z-]{0,61}[A-Za-z]$/;

function isHostWithPort(text) {
  const colon = text.lastIndexOf(':');
  if (colon < 0 || !/^\d{1,5}$/.test(text.slice(colon + 1))) return false;
  const labels = text.slice(0, colon).split('.');
  if (labels.length < 2) return false;
  const last = labels.pop();
  return labels.every((l) => INNER_LABEL.test(l)) && FINAL_LABEL.test(last);
}

export const isAddress = (text) => IPV4.test(text) || IPV6.test(text) || isHostWithPort(text);
