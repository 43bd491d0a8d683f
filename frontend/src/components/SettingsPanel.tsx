import { useRef, useState, type KeyboardEvent } from 'react';
import { useLoad } from '../hooks/useLoad';
import { useSystemPlatform } from '../hooks/useSystemPlatform';
import { exeBaseName } from '../lib/format';
import { defaultSettings, getSettings, pickProgramFile, rejectionText, setSettings, type VpnSettings } from '../native';
import { DevicePanel } from './DevicePanel';
import { ReferralSection } from './ReferralSection';
import { SharedAccountSection } from './SharedAccountSection';
import { UpdatePanel } from './UpdatePanel';

/**
 * The list after adding `text`, or null when nothing is to be added: an empty
 * text, or one whose display name is already in the list (case counts).
 */
export function withProcessAdded(list: readonly string[], text: string): string[] | null {
  const entry = text.trim();
  if (entry === '') return null;
  const name = exeBaseName(entry);
  if (list.some((existing) => exeBaseName(existing) === name)) return null;
  return [...list, entry];
}

export function withProcessRemoved(list: readonly string[], index: number): string[] {
  return list.filter((_, i) => i !== index);
}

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
export function autostartLabel(platform: string): string {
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
  // The record as last changed, ahead of the next render: each change builds on it.
  const settingsRef = useRef<VpnSettings>(defaultSettings);
  const loaded = useLoad(async () => {
    const record = await getSettings();
    settingsRef.current = record;
    return record;
  }, rejectionText);
  const { loading, error, setError } = loaded;
  const settings = loaded.data ?? defaultSettings;
  // Known long before the settings arrive; waited for so that no caption changes under the user.
  const platform = useSystemPlatform();
  const [saving, setSaving] = useState(false);
  const [newEntry, setNewEntry] = useState('');

  const save = (record: VpnSettings) => {
    settingsRef.current = record;
    loaded.setData(record);
    setSaving(true);
    setError(null);
    setSettings(record)
      .catch((err: unknown) => setError(rejectionText(err)))
      .finally(() => setSaving(false));
  };

  const change = (keys: Partial<VpnSettings>) => save({ ...settingsRef.current, ...keys });

  const add = (text: string) => {
    const next = withProcessAdded(settingsRef.current.split_tunnel_processes, text);
    if (!next) return;
    change({ split_tunnel_processes: next });
    setNewEntry('');
  };

  const onEntryKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    add(newEntry);
  };

  const browse = async () => {
    try {
      const path = await pickProgramFile();
      if (typeof path === 'string') add(path);
    } catch (err) {
      setError(rejectionText(err));
    }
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
                    onClick={() => change({ split_tunnel_processes: withProcessRemoved(settingsRef.current.split_tunnel_processes, index) })}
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
