import { useState, type FormEvent } from 'react';
import { describeApiError, login } from '../api/client';
import { useAuthStore } from '../store/auth';
import { SiteLink } from './SiteLink';

export function LoginScreen() {
  const setTokens = useAuthStore((s) => s.setTokens);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const onSubmit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    setError(null);
    const trimmedEmail = email.trim();
    if (trimmedEmail === '' || password.length < 8) {
      setError('Введите email и пароль (минимум 8 символов)');
      return;
    }
    setBusy(true);
    try {
      setTokens(await login(trimmedEmail, password));
    } catch (err) {
      setError(describeApiError(err, 'Неверный email или пароль'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="auth-shell">
      <section className="hero-card glass auth-card">
        <h1>Вход</h1>
        <p className="muted">Аккаунт Karvessa VPN</p>
        {/* The error's room is kept while none shows: the form never moves when one comes. */}
        <div className="auth-error" aria-live="polite">
          {error !== null && <p className="vpn-error">{error}</p>}
        </div>
        <form className="form-stack" onSubmit={onSubmit}>
          <label className="field">
            <span className="label">Email</span>
            <input
              className="input"
              type="email"
              autoComplete="email"
              value={email}
              disabled={busy}
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
          <label className="field">
            <span className="label">Пароль</span>
            <input
              className="input"
              type="password"
              autoComplete="current-password"
              value={password}
              disabled={busy}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          <button type="submit" className="btn btn-primary btn-block" disabled={busy}>
            {busy ? '…' : 'Войти'}
          </button>
        </form>
        <p className="footnote muted">
          Нет аккаунта?{' '}
          <SiteLink path="/register" className="link-accent">
            Регистрация на сайте
          </SiteLink>
        </p>
      </section>
    </div>
  );
}
