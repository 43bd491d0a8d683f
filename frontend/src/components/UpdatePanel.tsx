import { useEffect, useRef, useState } from 'react';
import { checkForUpdate, downloadAndInstallUpdate, restartApp, rejectionText, vpnDisconnect, type UpdateInfo } from '../native';

export const INSTALL_UNSUPPORTED_TEXT =
  'Эта сборка проверяет и загружает обновления, но устанавливает их только в Windows.';

type Phase = 'idle' | 'checking' | 'installing' | 'downloading' | 'done' | 'error';

export function UpdatePanel() {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [phase, setPhase] = useState<Phase>('idle');
  const [checkDone, setCheckDone] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The install button was pressed where this build cannot install: said beside the button.
  const [installRefused, setInstallRefused] = useState(false);
  const refusal = useRef<HTMLParagraphElement>(null);
  const busy = phase === 'checking' || phase === 'installing' || phase === 'downloading';
  const refused = installRefused && update?.canInstall === false;

  // The panel is the last of the page: the explanation would otherwise appear below the fold.
  useEffect(() => {
    if (refused) refusal.current?.scrollIntoView?.({ block: 'nearest' });
  }, [refused]);

  const check = async () => {
    setPhase('checking');
    setError(null);
    try {
      const found = await checkForUpdate();
      setUpdate(found ?? null);
      setCheckDone(true);
      setPhase('idle');
    } catch (err) {
      setError(rejectionText(err));
      setPhase('error');
    }
  };

  const install = async () => {
    if (!update) return;
    // Said before anything happens: the tunnel stays up when nothing can be installed.
    if (update.canInstall === false) {
      setInstallRefused(true);
      return;
    }
    setError(null);
    setPhase('installing');
    await vpnDisconnect().catch(() => {});
    setPhase('downloading');
    try {
      await downloadAndInstallUpdate(update.rid, (message) => {
        if (message.event === 'Finished') setPhase('done');
      });
      await restartApp();
    } catch (err) {
      setError(rejectionText(err));
      setPhase('error');
    }
  };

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
