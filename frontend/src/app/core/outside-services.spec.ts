import { FakeShell } from '../../testing/fake-shell';
import { outsideService } from './outside-services';

describe('outside service addresses', () => {
  const shellWith = (services: unknown) => Object.assign(new FakeShell(), { services });

  it.each([
    ['no shell', undefined, 'https://kelo.ai'],
    ['a shell that names none', shellWith(undefined), 'https://kelo.ai'],
    ['a configured address, trailing slash dropped', shellWith({ maker_web_base: 'http://127.0.0.1:4100/' }), 'http://127.0.0.1:4100'],
    ['an address that is no web address', shellWith({ maker_web_base: 'javascript:alert(1)' }), 'https://kelo.ai'],
  ])('%s gives %j', (_name, shell, base) => expect(outsideService(shell, 'maker_web_base')).toBe(base));
});
