import { useEffect, useState, type KeyboardEvent } from 'react';
import { useSystemPlatform } from '../hooks/useSystemPlatform';
import { exeBaseName } from '../lib/format';
import { useSettingsStore } from '../store/settings';
import { DevicePanel } from './DevicePanel';
import { ReferralSection } from './ReferralSection';
import { SharedAccountSection } from './SharedAccountSection';
import { UpdatePanel } from './UpdatePanel';

interface ModeButtonProps {
  label: string;
  hint: string;
  selected: boolean;
  onClick: () => void;
}

export function ModeButton({ label, hint, selected, onClick }: ModeButtonProps) {
  return (
    <button
      type="button"
      className={selected ? 'mode-btn mode-btn--active' : 'mode-btn'}
      aria-pressed={selected}
      onClick={onClick}
    >
      <span>{label}</span>
      <span className="muted mode-btn-hint">{hint}</span>
    </button>
  );
}

/** The autostart switch's caption: Windows by name, any other system by what the entry does. */
function autostartLabel(platform: string): string {
  return platform === 'windows' ? 'Запускать с Windows' : 'Запускать при входе в систему';
}

type ToggleKey = 'kill_switch' | 'autostart_enabled' | 'split_tunnel_enabled';

function toggles(platform: string): { key: ToggleKey; label: string; hint: string }[] {
  return [
    {
      key: 'kill_switch',
      label: 'Защита при обрыве',
      hint: 'Если VPN внезапно отключится, интернет будет заблокирован, пока вы не отключите защиту.',
    },
    { key: 'autostart_enabled', label: autostartLabel(platform), hint: 'Приложение откроется при входе в систему.' },
    {
      key: 'split_tunnel_enabled',
      label: 'Исключения приложений',
      hint: 'Выберите, какие программы идут через VPN. После изменений переподключитесь.',
    },
  ];
}

export function SettingsPanel() {
  const { settings, loading, saving, error } = useSettingsStore();
  const { open, change, addProcess, removeProcess, pickProcess } = useSettingsStore.getState();
  // Known long before the settings arrive; waited for so that no caption changes under the user.
  const platform = useSystemPlatform();
  const [newEntry, setNewEntry] = useState('');

  // Each panel shown reads the record afresh.
  useEffect(() => open(), [open]);

  const add = (text: string) => {
    if (addProcess(text)) setNewEntry('');
  };

  const onEntryKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    add(newEntry);
  };

  const browse = async () => {
    if (await pickProcess()) setNewEntry('');
  };

  if (loading || platform === null) {
    return (
      <section className="hero-card glass settings-panel">
        <p className="muted">Загрузка настроек…</p>
      </section>
    );
  }

  const processes = settings.split_tunnel_processes;
  return (
    <section className="hero-card glass settings-panel">
      <div className="settings-header">
        <h2>Настройки</h2>
        {saving && <span className="muted settings-saving">Сохранение…</span>}
      </div>

      {toggles(platform).map(({ key, label, hint }) => (
        <label className="toggle-row" key={key}>
          <span>
            <span className="toggle-label">{label}</span>
            <span className="muted toggle-hint">{hint}</span>
          </span>
          <input
            type="checkbox"
            className="toggle-input"
            checked={settings[key]}
            onChange={(e) => change({ [key]: e.target.checked })}
          />
        </label>
      ))}

      {settings.split_tunnel_enabled && (
        <div className="split-section">
          <span className="label">Режим</span>
          <div className="mode-row">
            <ModeButton
              label="Исключить"
              hint="Выбранные приложения без VPN"
              selected={settings.split_tunnel_mode === 'exclude'}
              onClick={() => change({ split_tunnel_mode: 'exclude' })}
            />
            <ModeButton
              label="Только выбранные"
              hint="Только они через VPN"
              selected={settings.split_tunnel_mode === 'include'}
              onClick={() => change({ split_tunnel_mode: 'include' })}
            />
          </div>
          <span className="label">Приложения</span>
          <ul className="process-list">
            {processes.length === 0 ? (
              <li className="muted process-empty">Список пуст</li>
            ) : (
              processes.map((entry, index) => (
                <li className="process-item" key={`${index}:${entry}`} title={entry}>
                  <span className="process-name" title={entry}>
                    {exeBaseName(entry)}
                  </span>
                  <button
                    type="button"
                    className="btn btn-ghost btn-sm"
                    onClick={() => removeProcess(index)}
                  >
                    Удалить
                  </button>
                </li>
              ))
            )}
          </ul>
          <div className="process-add-row">
            <input
              className="input"
              placeholder="Название программы"
              value={newEntry}
              onChange={(e) => setNewEntry(e.target.value)}
              onKeyDown={onEntryKey}
            />
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => add(newEntry)}>
              Добавить
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => void browse()}>
              Обзор
            </button>
          </div>
        </div>
      )}

      {error !== null && <p className="vpn-error">{error}</p>}

      <SharedAccountSection />
      <DevicePanel />
      <ReferralSection />
      <UpdatePanel />
    </section>
  );
}
