import { useEffect, useRef, useState } from 'react';
import { getReferrals, type ReferralInfo } from '../api/account';
import { describeApiError } from '../api/client';
import { useLoad } from '../hooks/useLoad';

const COPIED_MS = 2000;

/** The most bonus days a user can earn: the first of the two members that is present. */
export function bonusCap(info: ReferralInfo): number {
  return info.max_bonus_days ?? info.bonus_days_per_referral ?? 0;
}

export function ReferralSection() {
  const { data: info, loading, error, setError } = useLoad(getReferrals, (err) =>
    describeApiError(err, 'Не удалось загрузить реферальную ссылку'),
  );
  const [copied, setCopied] = useState(false);
  const timers = useRef<number[]>([]);

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((t) => window.clearTimeout(t));
  }, []);

  const copy = async () => {
    const link = info?.referral_link;
    if (!link) return;
    try {
      await navigator.clipboard.writeText(link);
    } catch {
      setError('Не удалось скопировать ссылку');
      return;
    }
    setCopied(true);
    timers.current.push(window.setTimeout(() => setCopied(false), COPIED_MS));
  };

  const cap = info ? bonusCap(info) : 0;
  const plans = info?.bonus_by_plan ?? [];

  return (
    <div className="referral-section">
      <span className="label">Реферальная программа</span>
      <p className="muted toggle-hint">Бонус зависит от тарифа, который купит друг (после его первой оплаты).</p>
      {loading && <p className="muted">Загрузка…</p>}
      {error !== null && <p className="vpn-error">{error}</p>}
      {info && (
        <>
          <div className="referral-link-row">
            {/* Text rather than an input: a narrow window wraps the link instead of cutting it. */}
            <span className="input referral-link" role="textbox" aria-readonly="true" aria-label="Реферальная ссылка" tabIndex={0}>
              {info.referral_link ?? ''}
            </span>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => void copy()}>
              {copied ? 'Скопировано' : 'Копировать'}
            </button>
          </div>
          <p className="muted referral-meta">
            Код: <b>{info.referral_code}</b>
            {` · Приглашено: ${info.invited_count} · Начислено: ${info.bonus_days_earned} дн.`}
            {cap > 0 && ` · до ${cap} дн.`}
          </p>
          {plans.length > 0 && (
            <ul className="muted referral-meta" style={{ margin: 0, paddingLeft: '1.1rem' }}>
              {plans.map((plan) => (
                <li key={plan.plan_id}>{`${plan.plan_name}: ${plan.bonus_days} дн.`}</li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}
