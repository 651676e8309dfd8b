import { describe, expect, it } from 'vitest';
import { parseBrand, textColourOn, brandColourRule } from './brand.js';
import { groupId, clockMmSs, clockMSs, isAddress } from './format.js';
import { passwordState } from './pages/screens.jsx';
import { filterLicences } from './pages/About.jsx';
import { routeOf } from './route.js';

describe('brand', () => {
  it.each([
    ['#ffcc00', '#111111'],
    ['#0057b8', '#ffffff'],
    ['#FFFFFF', '#111111'],
    ['#000000', '#ffffff'],
  ])('text colour on %s is %s', (c, t) => {
    expect(textColourOn(c)).toBe(t);
    expect(parseBrand({ color: c }).color).toBe(c);
  });

  it.each([['#fff'], ['ffcc00'], ['#ffcc0g'], ['#ffcc00;x'], [12]])('colour %s is ignored', (c) => {
    expect(parseBrand({ color: c }).color).toBe(null);
  });

  it('rule sets primary, ring and text colour', () => {
    expect(brandColourRule('#0057b8')).toBe(
      ':root, .dark, [data-palette] { --primary: #0057b8 !important; --ring: #0057b8 !important; --primary-foreground: #ffffff !important; }',
    );
  });

  it.each([
    [{ name: '  Acme  ' }, 'name', 'Acme'],
    [{ name: '   ' }, 'name', 'Pellam-Tarnovel'],
    [{ name: 5 }, 'name', 'Pellam-Tarnovel'],
    [{}, 'outgoing', true],
    [{ outgoing: false }, 'outgoing', false],
    [{ outgoing: 'false' }, 'outgoing', true],
    [{ assistance: 'true' }, 'assistance', false],
    [{ assistance: true }, 'assistance', true],
    [{ logo: 'data:image/png;base64,AA' }, 'logo', 'data:image/png;base64,AA'],
    [{ logo: 'https://x/logo.png' }, 'logo', null],
    [null, 'name', 'Pellam-Tarnovel'],
    ['text', 'outgoing', true],
  ])('%j gives %s = %j', (r, field, value) => {
    expect(parseBrand(r)[field]).toEqual(value);
  });

  it('keeps the first four non-empty contacts', () => {
    const contacts = [
      { kind: 'phone', value: '1' },
      { kind: 'email', value: '  ' },
      { kind: 'web', value: '3' },
      { kind: 'fax', value: '4' },
      { kind: 'hours', value: '5' },
      { kind: 'note', value: '6' },
    ];
    expect(parseBrand({ contacts }).contacts).toEqual([
      { kind: 'phone', value: '1' },
      { kind: 'web', value: '3' },
      { kind: 'note', value: '4' },
      { kind: 'hours', value: '5' },
    ]);
  });
});

describe('format', () => {
  it.each([
    ['123456789', '123 456 789'],
    [123456789, '123 456 789'],
    ['1234', '1 234'],
    ['123', '123'],
    ['12 345', '12 345'],
    ['12a456', '12a456'],
    ['1234567', '1 234 567'],
  ])('groupId(%j) = %j', (id, shown) => expect(groupId(id)).toBe(shown));

  it.each([
    [0, '00:00', '0:00'],
    [65000, '01:05', '1:05'],
    [6000000, '100:00', '100:00'],
  ])('%i ms reads %s and %s', (ms, long, short) => {
    expect(clockMmSs(ms)).toBe(long);
    expect(clockMSs(ms)).toBe(short);
  });
});

describe('permanent password', () => {
  it.each([
    ['', '', { tooShort: false, mismatch: false, ready: false }],
    ['1234567', '1234567', { tooShort: true, mismatch: false, ready: false }],
    ['12345678', '', { tooShort: false, mismatch: false, ready: false }],
    ['12345678', '1234567', { tooShort: false, mismatch: true, ready: false }],
    ['12345678', '12345678', { tooShort: false, mismatch: false, ready: true }],
  ])('%j / %j', (a, b, want) => expect(passwordState(a, b)).toEqual(want));
});

describe('routes and licences', () => {
  it.each([
    ['#viewer', 'viewer'],
    ['#cm', 'cm'],
    ['', 'main'],
    ['#other', 'main'],
  ])('%j routes to %s', (h, r) => expect(routeOf(h)).toBe(r));

  it('filters by name or licence', () => {
    const list = [
      { name: 'react', license: 'MIT' },
      { name: 'OpenSSL', license: 'Apache-2.0' },
    ];
    expect(filterLicences(list, '  APACHE ')).toEqual([list[1]]);
    expect(filterLicences(list, 'rea')).toEqual([list[0]]);
    expect(filterLicences(list, '  ')).toEqual(list);
  });
});

describe('addresses dialled without the rendezvous server', () => {
  it.each([
    ['10.231.0.2', true],
    ['10.231.0.2:21118', true],
    ['fe80::1', true],
    ['[fe80::1]:21118', true],
    ['pc.esempio.it:21118', true],
    ['pc.esempio.it', false],
    ['localhost:21118', false],
    ['123456789', false],
    ['ana-pc', false],
    ['256.1.1.1', false],
    ['pc.esempio.1t:21118', false],
  ])('%s is an address: %s', (text, want) => {
    expect(isAddress(text)).toBe(want);
  });
});
