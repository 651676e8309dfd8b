import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import PasswordForm from './PasswordForm.jsx';

afterEach(cleanup);

describe('password form', () => {
  // After a wrong password nobody at the remote PC is asked: waiting there would never end.
  // A peer that takes passwords only says so: nobody there can accept either.
  it.each([
    [false, true, 'Il PC remoto chiede la password', true],
    [true, true, 'Password errata', false],
    [false, false, 'Il PC remoto chiede la password', false],
  ])('wrong %s, acceptable %s: titled %s, offers the wait: %s', (wrong, accept, title, offersWait) => {
    render(<PasswordForm wrong={wrong} accept={accept} title="Il PC remoto chiede la password" action="Connetti" onSubmit={() => {}} />);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.queryByText(/Oppure attendi/) !== null).toBe(offersWait);
  });
});
