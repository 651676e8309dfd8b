import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import PasswordForm from './PasswordForm.jsx';

afterEach(cleanup);

describe('password form', () => {
  // After a wrong password nobody at the remote PC is asked: waiting there would never end.
  it.each([
    [false, 'Il PC remoto chiede la password', true],
    [true, 'Password errata', false],
  ])('wrong %s: titled %s, offers the wait: %s', (wrong, title, offersWait) => {
    render(<PasswordForm wrong={wrong} title="Il PC remoto chiede la password" action="Connetti" onSubmit={() => {}} />);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.queryByText(/Oppure attendi/) !== null).toBe(offersWait);
  });
});
