import { useState } from 'react';
import { Lock } from 'lucide-react';
import { Button, PasswordField } from '../ui/parts.jsx';

// The remote password, asked by the screen session and by the file panel's own session.
// `accept`: whether the person at the remote PC may still let the session in; a peer that
// takes passwords only (or has refused a wrong one) cannot.
export default function PasswordForm({ wrong, accept = true, title, action, onSubmit }) {
  const [password, setPassword] = useState('');
  const submit = (e) => {
    e.preventDefault();
    if (!password) return;
    onSubmit(password);
    setPassword('');
  };
  return (
    <form className="flex w-72 flex-col gap-3 rounded-xl bg-popover p-5 text-foreground shadow-2xl" onSubmit={submit}>
      <div className="flex items-center gap-2 font-semibold">
        <Lock className="size-4" aria-hidden />
        {wrong ? 'Password errata' : title}
      </div>
      <PasswordField
        autoFocus
        placeholder="Password del PC remoto"
        aria-invalid={wrong ? 'true' : undefined}
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <Button type="submit" disabled={password === ''}>
        {action}
      </Button>
      {/* A wrong password is never put to the person at the remote PC: no one would accept it. */}
      {wrong || !accept ? null : <p className="text-xs text-muted-foreground">Oppure attendi che sul PC remoto accettino la richiesta.</p>}
    </form>
  );
}
