import { useEffect, useState } from 'react';
import { getSharedAccount, type SharedAccountInfo } from '../api/account';
import { describeApiError } from '../api/client';
import { SiteLink } from './SiteLink';

function membershipLine(info: SharedAccountInfo): string {
  if (!info.in_shared_account) return 'Личный аккаунт';
  if (info.role === 'owner') return `Владелец · слоты ${info.seats_used}/${info.seats_capacity}`;
  return `Участник · оплачивает ${info.owner_email ?? 'владелец'}`;
}

export function SharedAccountSection() {
  const [info, setInfo] = useState<SharedAccountInfo | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    getSharedAccount()
      .then(
        (reply) => alive && setInfo(reply),
        (err: unknown) => alive && setError(describeApiError(err, 'Не удалось загрузить совместный аккаунт')),
      )
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, []);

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
