import { SiteLink } from './SiteLink';

export function SubscriptionGate() {
  return (
    <section className="hero-card glass gate-card">
      <h2>Подписка не активна</h2>
      <p className="muted">
        Оформите тариф на сайте, затем войдите в приложение снова. Оплата в desktop не поддерживается (web-first).
      </p>
      <SiteLink path="/dashboard/subscription" className="btn btn-primary">
        Тарифы на сайте
      </SiteLink>
    </section>
  );
}
