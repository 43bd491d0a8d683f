import { useAuthStore } from '../store/auth';
import { AppHeader } from './AppHeader';
import { Dashboard } from './Dashboard';
import { LoginScreen } from './LoginScreen';
import { StorageNotice } from './StorageNotice';

export function App() {
  const isHydrated = useAuthStore((s) => s.isHydrated);
  const signedIn = useAuthStore((s) => typeof s.accessToken === 'string' && s.accessToken.length > 0);

  if (!isHydrated) {
    return (
      <div className="shell">
        <main className="main">
          <p className="muted">Загрузка…</p>
        </main>
      </div>
    );
  }
  if (!signedIn) {
    return (
      <div className="shell">
        <AppHeader showLogout={false} />
        <main className="main">
          <StorageNotice />
          <LoginScreen />
        </main>
      </div>
    );
  }
  return <Dashboard />;
}
