import { getSharedAccount, type SharedAccountInfo } from '../api/account';
import { describeApiError } from '../api/client';
import { useLoad } from '../hooks/useLoad';
import { SiteLink } from './SiteLink';

function membershipLine(info: SharedAccountInfo): string {
  if (!info.in_shared_account) return 'Личный аккаунт';
  if (info.role === 'owner') return `Владелец · слоты ${info.seats_used}/${info.seats_capacity}`;
  return `Участник · оплачивает ${info.owner_email ?? 'владелец'}`;
}

export function SharedAccountSection() {
  const { data: info, loading, error } = useLoad(getSharedAccount, (err) =>
    describeApiError(err, 'Не удалось загрузить совместный аккаунт'),
  );

  return (
    <div className="referral-section">
      <span className="label">Совместный аккаунт</span>
      <p className="muted toggle-hint">Приглашения и участники управляются в личном кабинете на сайте.</p>
      {loading && <p className="muted">Загрузка…</p>}
      {error !== null && <p className="vpn-error">{error}</p>}
      {info && <p className="muted referral-meta">{membershipLine(info)}</p>}
      <SiteLink path="/dashboard/shared" className="btn btn-ghost btn-sm">
        Управление участниками
      </SiteLink>
    </div>
  );
}
