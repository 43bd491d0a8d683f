interface AppHeaderProps {
  showLogout?: boolean;
  onLogout?: () => void;
}

export function AppHeader({ showLogout = true, onLogout }: AppHeaderProps) {
  return (
    <header className="header glass">
      <div className="brand">
        <img className="brand__icon brand__icon--img" src="/brand-icon.png" alt="" aria-hidden="true" width={32} height={32} />
        <span className="brand__name">Karvessa VPN</span>
      </div>
      <div className="header-actions">
        {showLogout && onLogout && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={onLogout}>
            Выйти
          </button>
        )}
      </div>
    </header>
  );
}
