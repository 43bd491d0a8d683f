import { useEffect, useRef } from 'react';
import { isBusy, isInstallRefused, useUpdateStore } from '../store/update';

export const INSTALL_UNSUPPORTED_TEXT =
  'Эта сборка проверяет и загружает обновления, но устанавливает их только в Windows.';

export function UpdatePanel() {
  const state = useUpdateStore();
  const { update, phase, checkDone, error, open, check, install } = state;
  const refusal = useRef<HTMLParagraphElement>(null);
  const busy = isBusy(state);
  const refused = isInstallRefused(state);

  // Each panel shown starts with no check made.
  useEffect(() => open(), [open]);

  // The panel is the last of the page: the explanation would otherwise appear below the fold.
  useEffect(() => {
    if (refused) refusal.current?.scrollIntoView?.({ block: 'nearest' });
  }, [refused]);

  let notice = null;
  if (update) notice = <p className="update-available">{`Доступна версия ${update.version}`}</p>;
  else if (checkDone && error === null) notice = <p className="muted">У вас актуальная версия.</p>;

  return (
    <div className="update-panel">
      <div className="settings-header">
        <h3 className="update-title">Обновления</h3>
      </div>
      <div className="update-actions">
        <button type="button" className="btn btn-ghost btn-sm" disabled={busy} onClick={() => void check()}>
          {phase === 'checking' ? 'Проверка…' : 'Проверить обновления'}
        </button>
        {update && (
          <button
            type="button"
            className="btn btn-primary btn-sm"
            disabled={busy || refused}
            onClick={() => void install()}
          >
            {busy ? 'Установка…' : 'Установить'}
          </button>
        )}
      </div>
      {refused && (
        <p ref={refusal} className="muted" role="status">
          {INSTALL_UNSUPPORTED_TEXT}
        </p>
      )}
      {notice}
      {phase === 'downloading' && <p className="muted">Загрузка обновления…</p>}
      {error !== null && <p className="vpn-error">{error}</p>}
    </div>
  );
}
